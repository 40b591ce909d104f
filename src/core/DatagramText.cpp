/*
 * Finds a datagram's text length: it is capped at ECHOMAX, cut at the first NUL, then loses one LF
 * or CRLF.
 */
#include "core/DatagramText.h"

#include <algorithm>
#include <cstring>

size_t trimLineEnd(const char* text, size_t length) {
    if (length > 0 && text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r') --length;
    }
    return length;
}

size_t messageTextLength(const char* datagram, size_t received) {
    // The cap comes before the trim, so a line end cut by it stays.
    const size_t kept = std::min<size_t>(received, ECHOMAX);
    const void* nul = std::memchr(datagram, '\0', kept);
    const size_t length =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - datagram) : kept;
    return trimLineEnd(datagram, length);
}
