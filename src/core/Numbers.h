// Reading numbers out of texts from the command line and config.xml.
#pragma once

// atoi's reading of a port, reduced modulo 65536 as it goes: blanks, an optional sign, the
// digits up to the first other character, no digits giving 0. "70000" -> 4464, "514abc" ->
// 514, "-1" -> 65535; a long digit run wraps instead of overflowing.
unsigned short atoiPort(const char* text);

// A whole number from `min` to `max`: blanks and one "+" may lead (as atoi allows), then
// digits only, to the end. The range is checked on the whole number, so 4294967297 is refused
// rather than wrapped to 1. False (and `number` unchanged) for anything else.
bool parseWholeNumber(const char* text, long long min, long long max, long long& number);

// A UDP port to listen on: a whole number from 1 to 65535 as above. "0", "abc", "514abc",
// "70000" and "-1" are none (atoi would have made them 0, 0, 514, 4464 and 65535).
bool parsePort(const char* text, unsigned short& port);
