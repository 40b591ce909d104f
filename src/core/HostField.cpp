#include "core/HostField.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/Address.h"

namespace {
// How much of a field is looked at: a name of 253 bytes, its trailing dot, and one byte to
// tell that it goes on.
constexpr size_t kScanned = kHostNameMax + 2;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each byte of a name as it is written (letters in lower case), 0 for a byte no name holds:
// one look-up a byte, as every message filed by host name goes through here.
struct NameBytes {
    char to[256] = {};
    constexpr NameBytes() {
        for (int c = 'a'; c <= 'z'; ++c) to[c] = static_cast<char>(c);
        for (int c = 'A'; c <= 'Z'; ++c) to[c] = static_cast<char>(c - 'A' + 'a');
        for (int c = '0'; c <= '9'; ++c) to[c] = static_cast<char>(c);
        to[static_cast<unsigned char>('-')] = '-';
        to[static_cast<unsigned char>('_')] = '_';
        to[static_cast<unsigned char>('.')] = '.';
    }
};
constexpr NameBytes kNameBytes;

// The fault of byte `c` that no name holds.
HostOutcome byteFault(unsigned char c) {
    if (c < 0x20 || c == 0x7f) return HostOutcome::kControl;
    if (c >= 0x80) return HostOutcome::kNonAscii;
    if (c == '/' || c == '\\') return HostOutcome::kSeparator;
    return HostOutcome::kBadByte;
}

// The first fault of a byte in `name`, kName for none; the bytes before it are written to
// `out` as a name has them, as far as it holds (kHostNameMax).
HostOutcome copyName(const char* name, size_t length, char* out) {
    char before = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const char to = kNameBytes.to[c];
        if (to == 0) return byteFault(c);
        if (to == '.' && before == '.') return HostOutcome::kTraversal;
        if (i < kHostNameMax) out[i] = to;
        before = to;
    }
    return HostOutcome::kName;
}

// An IPv6 address (with ":", so never a name) written as its directory is named. False when
// `name` is no IPv6 address; a zone gives kZone.
bool addressName(const char* name, size_t length, char* out, HostName& result) {
    if (length > kAddressTextMax || std::memchr(name, '\0', length)) return false;
    char text[kAddressTextMax + 1];
    std::memcpy(text, name, length);
    text[length] = '\0';
    char* percent = std::strchr(text, '%');
    if (percent) *percent = '\0';
    SenderAddress address;
    if (inet_pton(AF_INET6, text, address.bytes) != 1) return false;
    if (percent) {
        result = {HostOutcome::kZone, 0};
        return true;
    }
    // As parseAddress takes a zoneless text: bits 32..63 of a link-local address would read
    // as a zone, so "fe80:0:0:3::1" is no address.
    if (zoneOf(address) != 0) return false;
    result = {HostOutcome::kName, addressText(address, out)};
    return result.length > 0;
}

// "Mmm" of RFC 3164: by its first letter, then the two others.
bool isMonth(const char* p) {
    const auto is = [p](char b, char c) { return p[1] == b && p[2] == c; };
    switch (p[0]) {
        case 'J':
            return is('a', 'n') || is('u', 'n') || is('u', 'l');
        case 'F':
            return is('e', 'b');
        case 'M':
            return is('a', 'r') || is('a', 'y');
        case 'A':
            return is('p', 'r') || is('u', 'g');
        case 'S':
            return is('e', 'p');
        case 'O':
            return is('c', 't');
        case 'N':
            return is('o', 'v');
        case 'D':
            return is('e', 'c');
        default:
            return false;
    }
}

// Reads `shape` at p: 'd' a digit, any other byte itself. The bytes read, 0 for a mismatch.
// Unrolled: every message filed by host name reads a time stamp's worth of these.
template <size_t N>
size_t shaped(const char* p, const char* end, const char (&shape)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end - p) < n) return 0;
    bool fits = true;
#pragma GCC unroll 16
    for (size_t i = 0; i < n; ++i) fits &= shape[i] == 'd' ? isDigit(p[i]) : p[i] == shape[i];
    return fits ? n : 0;
}

// An RFC 3339 time at p: "2026-12-13T19:20:28.974618+00:00", "...28Z" (T and Z in either
// case); the bytes it takes, 0 for none.
size_t rfc3339(const char* p, const char* end) {
    const char* q = p;
    size_t n = shaped(q, end, "dddd-dd-dd");
    if (n == 0 || end - q == static_cast<std::ptrdiff_t>(n) || (q[n] != 'T' && q[n] != 't'))
        return 0;
    q += n + 1;
    if ((n = shaped(q, end, "dd:dd:dd")) == 0) return 0;
    q += n;
    if (q < end && *q == '.') {
        const char* digits = ++q;
        while (q < end && isDigit(*q) && q - digits < 9) ++q;
        if (q == digits) return 0;
    }
    if (q < end && (*q == 'Z' || *q == 'z')) return static_cast<size_t>(q + 1 - p);
    if (q == end || (*q != '+' && *q != '-')) return 0;
    ++q;
    if ((n = shaped(q, end, "dd:dd")) == 0) return 0;
    return static_cast<size_t>(q + n - p);
}

// "Mmm dd hh:mm:ss" with the day as "dd", " d" or "d"; the bytes it takes, 0 for none.
size_t rfc3164Time(const char* p, const char* end) {
    if (end - p < 4 || !isMonth(p) || p[3] != ' ') return 0;
    const char* q = p + 4;
    const std::ptrdiff_t left = end - q;
    if (left >= 3 && (q[0] == ' ' || isDigit(q[0])) && isDigit(q[1]) && q[2] == ' ') {
        q += 3;
    } else if (left >= 2 && isDigit(q[0]) && q[1] == ' ') {
        q += 2;
    } else {
        return 0;
    }
    const size_t n = shaped(q, end, "dd:dd:dd");
    return n == 0 ? 0 : static_cast<size_t>(q + n - p);
}

HostName outcome(HostOutcome o) {
    return {o, 0};
}

const char* patternProblem(HostOutcome outcome) {
    switch (outcome) {
        case HostOutcome::kEmpty:
            return "is empty";
        case HostOutcome::kTraversal:
            return "holds two dots in a row";
        case HostOutcome::kSeparator:
            return "holds \"/\" or \"\\\"";
        case HostOutcome::kControl:
            return "holds a control byte";
        case HostOutcome::kNonAscii:
            return "holds a byte beyond ASCII";
        case HostOutcome::kBadStart:
            return "begins with \".\" or \"-\"";
        case HostOutcome::kTooLong:
            return "is longer than 253 bytes";
        case HostOutcome::kZone:
            return "is an address with a zone";
        default:
            return "holds a byte other than letters, digits, \"-\", \"_\" and \".\"";
    }
}

bool sameIgnoringCase(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

const char* hostOutcomeName(HostOutcome outcome) {
    switch (outcome) {
        case HostOutcome::kName:
            return "name";
        case HostOutcome::kNoHeader:
            return "no_header";
        case HostOutcome::kNil:
            return "nil";
        case HostOutcome::kAbsent:
            return "absent";
        case HostOutcome::kEmpty:
            return "empty";
        case HostOutcome::kTraversal:
            return "traversal";
        case HostOutcome::kSeparator:
            return "separator";
        case HostOutcome::kControl:
            return "control";
        case HostOutcome::kNonAscii:
            return "non_ascii";
        case HostOutcome::kBadStart:
            return "bad_start";
        case HostOutcome::kTooLong:
            return "too_long";
        case HostOutcome::kBadByte:
            return "bad_byte";
        case HostOutcome::kZone:
            return "zone";
    }
    return "unknown";
}

HostName hostDirectoryName(const char* name, size_t length, char* out) {
    const size_t scanned = std::min(length, kScanned);
    HostName address;
    if (std::memchr(name, ':', scanned) && addressName(name, scanned, out, address)) return address;
    const HostOutcome fault = copyName(name, scanned, out);
    if (fault != HostOutcome::kName) return outcome(fault);
    size_t n = scanned;
    if (n > 0 && name[n - 1] == '.') --n;
    if (n == 0) return outcome(HostOutcome::kEmpty);
    if (name[0] == '.' || name[0] == '-') return outcome(HostOutcome::kBadStart);
    if (n > kHostNameMax || length > scanned) return outcome(HostOutcome::kTooLong);
    return {HostOutcome::kName, n};
}

HostName readHostField(const char* text, size_t length, char* out) {
    const char* p = text;
    const char* const end = text + length;
    // <PRI>
    if (p == end || *p++ != '<') return outcome(HostOutcome::kNoHeader);
    unsigned pri = 0;
    const char* digits = p;
    while (p < end && isDigit(*p) && p - digits < 3)
        pri = pri * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == digits || pri > 191 || p == end || *p++ != '>') return outcome(HostOutcome::kNoHeader);

    bool rfc5424 = false;
    digits = p;
    while (p < end && isDigit(*p) && p - digits < 3) ++p;
    if (p > digits && p - digits <= 2 && p < end && *p == ' ' && *digits != '0') {
        // VERSION SP TIMESTAMP SP
        rfc5424 = true;
        ++p;
        size_t n = p < end && *p == '-' ? 1 : rfc3339(p, end);
        if (n == 0) return outcome(HostOutcome::kNoHeader);
        p += n;
    } else {
        p = digits;
        size_t n = rfc3164Time(p, end);
        if (n == 0) n = rfc3339(p, end);
        if (n == 0) return outcome(HostOutcome::kNoHeader);
        p += n;
    }
    if (p == end || *p++ != ' ') return outcome(HostOutcome::kNoHeader);

    const size_t room = std::min(static_cast<size_t>(end - p), kScanned);
    const char* sp = static_cast<const char*>(std::memchr(p, ' ', room));
    const size_t token = sp ? static_cast<size_t>(sp - p) : room;
    if (rfc5424) {
        if (token == 0 || (!sp && room == static_cast<size_t>(end - p)))
            return outcome(HostOutcome::kNoHeader);
        if (token == 1 && *p == '-') return outcome(HostOutcome::kNil);
        return hostDirectoryName(p, sp ? token : room + 1, out);
    }
    if (token == 0 || (!sp && room == static_cast<size_t>(end - p)))
        return outcome(HostOutcome::kAbsent);
    if (!sp) return hostDirectoryName(p, room + 1, out);  // past kScanned: too long
    HostName address;
    if (std::memchr(p, ':', token) && addressName(p, token, out, address)) return address;
    if (p[token - 1] == ':' || std::memchr(p, '[', token)) return outcome(HostOutcome::kAbsent);
    return hostDirectoryName(p, token, out);
}

std::string readHostPattern(const std::string& text, HostPattern& pattern) {
    const bool wildcard = text.compare(0, 2, "*.") == 0;
    const std::string name = wildcard ? text.substr(2) : text;
    if (name.find('*') != std::string::npos || text == "*")
        return "holds \"*\" other than as the whole first label (\"*.example.org\")";
    char written[kHostNameMax];
    const HostName n = hostDirectoryName(name.data(), name.size(), written);
    if (n.outcome != HostOutcome::kName)
        return std::string(wildcard ? "its suffix " : "") + patternProblem(n.outcome);
    const std::string result(written, n.length);
    if (wildcard && result.find(':') != std::string::npos)
        return "\"*.\" is followed by an address, not by a suffix of names";
    if (wildcard && result.find('.') == std::string::npos)
        return "\"*.\" is followed by one label, not by a suffix of two or more";
    pattern.name = result;
    pattern.wildcard = wildcard;
    return "";
}

bool hostMatches(const HostPattern& pattern, const char* name, size_t length) {
    if (length > 0 && name[length - 1] == '.') --length;
    const size_t n = pattern.name.size();
    if (!pattern.wildcard) return length == n && sameIgnoringCase(name, pattern.name.data(), n);
    // At least one byte, then ".", then the suffix.
    return length > n + 1 && name[length - n - 1] == '.' &&
           sameIgnoringCase(name + length - n, pattern.name.data(), n);
}
