// The text a received datagram gives.
#pragma once

#include <cstddef>

// Most payload bytes taken from one datagram.
constexpr int ECHOMAX = 1024;

// Strips one trailing LF, with an optional CR before it. Returns the new length.
size_t trimLineEnd(const char* text, size_t length);
// The text a datagram of `received` bytes gives: its first ECHOMAX bytes, up to the first
// NUL, less one trailing line end. Returns the text's length.
//   "<13>hi\n"            -> "<13>hi"
//   "abc\0def"            -> "abc"
//   1023 bytes + "\r\n"   -> the 1023 bytes and the CR (the LF lies past the cut)
size_t messageTextLength(const char* datagram, size_t received);
