// Reading numbers out of texts from the command line and config.xml.
#pragma once

// atoi's reading of a port, reduced modulo 65536 as it goes: blanks, an optional sign, the
// digits up to the first other character, no digits giving 0. "70000" -> 4464, "514abc" ->
// 514, "-1" -> 65535; a long digit run wraps instead of overflowing.
unsigned short atoiPort(const char* text);
