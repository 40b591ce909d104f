/*
 * Parses numbers from text. atoiPort wraps into 16 bits the way atoi would read a port.
 * parseWholeNumber reads a whole number with no minus sign and checks its range. parsePort builds
 * on it to accept ports from 1 to 65535.
 */
#include "core/Numbers.h"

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

bool parseWholeNumber(const char* text, long long min, long long max, long long& number) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Past max, digits are still read but no longer added, so value stops growing: with max
        // 65535, "9999999" stays at 99999 and is refused.
        if (value <= max) value = value * 10 + (*p - '0');
    }
    if (*p != '\0' || value < min || value > max) return false;
    number = value;
    return true;
}

bool parsePort(const char* text, unsigned short& port) {
    long long number = 0;
    if (!parseWholeNumber(text, 1, 65535, number)) return false;
    port = static_cast<unsigned short>(number);
    return true;
}
