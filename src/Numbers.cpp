/*
 * Parses a port as atoi would, masking to 16 bits after every digit so long inputs and negation
 * wrap instead of overflowing.
 */
#include "Numbers.h"

unsigned short atoiPort(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10u + unsigned(*p - '0')) & 0xFFFFu;
    if (negative) value = (0x10000u - value) & 0xFFFFu;
    return static_cast<unsigned short>(value);
}
