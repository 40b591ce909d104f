// The HOSTNAME field of a syslog header, as the name of a directory to file a message under
// (a sender behind a relay names itself there), and the `host` patterns a group matches such
// names with.
//
// A name is taken when it is a safe directory name: 1 to 253 bytes of letters, digits, "-",
// "_" and ".", not beginning with "." or "-", no two dots in a row; it is written in lower
// case, and one trailing dot is dropped (it is the same name):
//   "Web-01.Example.ORG."  -> "web-01.example.org"
//   "../etc"               -> refused (kTraversal)
// An IPv6 address written there (upper case, zeros in full, IPv4-mapped) is written as the
// server writes an address's directory (core/Address.h), so a relay that puts the address
// there files the message where the sender's own datagrams go:
//   "2001:DB8:0::7"        -> "2001:db8::7"
//   "::ffff:192.0.2.7"     -> "192.0.2.7"
// A zone on it ("fe80::1%eth0") names an interface of the machine that wrote it, which means
// nothing here: refused (kZone) rather than filed under an interface of this machine.
//
// Nothing here allocates: a field is read straight from the message, and the name is written
// into the caller's buffer of kHostNameMax bytes. A field is looked at no further than 255
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kHostNameMax = 253;

enum class HostOutcome : uint8_t {
    kName,      // a name was written
    kNoHeader,  // no header of a form read here (see readHostField)
    kNil,       // RFC 5424's "-": no name given
    kAbsent,    // an RFC 3164 header with the TAG, the message or nothing in the name's place
    // A name given and refused:
    kEmpty,      // nothing but a trailing dot
    kTraversal,  // two dots in a row: "..", "../x", "a..b" (an empty label)
    kSeparator,  // "/" or "\"
    kControl,    // a byte below 0x20, or 0x7f
    kNonAscii,   // a byte of 0x80 or above
    kBadStart,   // begins with "." or "-"
    kTooLong,    // more than 253 bytes, a trailing dot aside
    kBadByte,    // another byte that is no letter, digit, "-", "_" or "." (outside an address)
    kZone,       // an IPv6 address with a zone
};
constexpr size_t kHostOutcomes = static_cast<size_t>(HostOutcome::kZone) + 1;

// A short name for a counter or a log line: "no_header", "traversal", ...
const char* hostOutcomeName(HostOutcome outcome);

struct HostName {
    HostOutcome outcome;
    size_t length;  // of the name written (kName), else 0
};

// The directory name that `name` (the bare field) gives, written to `out`. Of several faults
// the first met from the left counts; a name of more than 254 bytes without one in its first
// 255 is kTooLong.
HostName hostDirectoryName(const char* name, size_t length, char* out);

// The HOSTNAME field of a message's header, as hostDirectoryName takes it. The headers read:
//   RFC 5424:  "<PRI>VERSION SP TIMESTAMP SP HOSTNAME SP ..."
//     PRI 1 to 3 digits up to 191, VERSION 1 or 2 digits (not beginning with 0), TIMESTAMP
//     "-" or RFC 3339. HOSTNAME "-" is kNil; a header that ends before the SP after
//     HOSTNAME, or has two SPs in a row there, is no header.
//   RFC 3164:  "<PRI>Mmm dd hh:mm:ss SP HOSTNAME SP TAG..."
//     the day as "dd", " d" (padded as the RFC has it) or "d" (as some senders write it).
//   The same with an RFC 3339 TIMESTAMP in place of "Mmm dd hh:mm:ss", as the common relays
//   forward by default: "<13>2026-12-13T19:20:28+00:00 vm root: text".
// In the last two, many senders leave HOSTNAME out; a token that ends in ":" or holds "[" is
// the TAG, and the message then has no name (kAbsent); so has one whose token is its last,
// or that has an SP where the name would begin:
//   "<13>Dec  3 09:05:01 sshd[42]: Accepted"  -> kAbsent
//   "<13>Dec  3 09:05:01 gw1 sshd[42]: ..."   -> "gw1"
// An address is taken before the TAG rule, since an IPv6 address may end in ":" ("2001:db8::").
HostName readHostField(const char* text, size_t length, char* out);

// A group's `host` pattern: a name, matched without regard to case and to one trailing dot,
// or "*." and a suffix of two labels or more, matching names of one label or more before it:
//   "*.branch.example"  matches "a.branch.example", "X.y.Branch.Example."
//                       not "branch.example", "abranch.example"
struct HostPattern {
    std::string name;  // the name or the suffix, as hostDirectoryName writes it
    bool wildcard = false;
};

// Reads a pattern from the config. Returns why `text` is refused ("holds \"/\""), or "" and
// fills `pattern`.
std::string readHostPattern(const std::string& text, HostPattern& pattern);

// Whether `name` (a name from readHostField, or any other text) matches `pattern`.
bool hostMatches(const HostPattern& pattern, const char* name, size_t length);
