// A sender's address, IPv4 or IPv6, as the server carries it from the socket to the log line:
// 16 bytes in network order, an IPv4 address as its IPv4-mapped form (::ffff:a.b.c.d), so
// that one device has one directory whichever way its datagrams and connections come.
//
// A link-local IPv6 address (fe80::/10) means nothing without the interface it came on:
// fe80::1 on eth0 and fe80::1 on eth1 are two devices. Its bits 16..63 are zero on the wire
// (fe80::/64), so the interface index rides in bytes 4..7 (network order), as some kernels
// keep it, and the 16 bytes (and what compares and hashes them) tell the two apart:
//   fe80::1 from interface 3  -> fe80:0:0:3::1 in the 16 bytes, "fe80::1%eth0" as text
// A wire address of fe80::/10 with any of bits 16..63 set (never assigned by a stack) has no
// room for a zone and is kept as it came; should only bits 32..63 be set, its text reads them
// as a zone (fe80:0:0:3::1 is written "fe80::1%3").
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct SenderAddress {
    uint8_t bytes[16];
};
static_assert(sizeof(SenderAddress) == 16, "an address is 16 bytes");

// The longest text of an address: an IPv6 address in full, eight groups of four hex digits,
// a "%" and an interface name of up to 15 bytes (IF_NAMESIZE - 1).
constexpr size_t kAddressTextMax = 39 + 1 + 15;

// An IPv4 address in network byte order, as its mapped form.
SenderAddress ipv4Address(uint32_t networkOrder);
// The address of a socket address record (AF_INET or AF_INET6); all zeros for another family.
// A link-local IPv6 address keeps its sin6_scope_id (see above).
SenderAddress addressOf(const struct sockaddr* address);
bool isIpv4(const SenderAddress& address);
inline bool sameAddress(const SenderAddress& a, const SenderAddress& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}
// The two halves of the address folded into one word and mixed, for the tables of senders:
// the bits that differ between senders (for IPv4, the top half of the low word: ffff and the
// address) reach the low bits a table of a power of two uses.
inline uint64_t addressHash(const SenderAddress& address) {
    uint64_t high, low;
    std::memcpy(&high, address.bytes, 8);
    std::memcpy(&low, address.bytes + 8, 8);
    uint64_t x = low ^ (high * 0x9E3779B97F4A7C15ull);
    x ^= x >> 32;
    x *= 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    return x;
}
// The interface index a link-local address carries; 0 for none (any other address).
uint32_t zoneOf(const SenderAddress& address);

// The text a sender's directory and lines carry: dotted decimal for IPv4 (and IPv4-mapped)
// addresses, else the compressed form of RFC 5952 (lower case, the longest run of zero groups
// as "::").
//   ::ffff:192.0.2.7       -> "192.0.2.7"
//   2001:0db8:0:0:0:0:0:7  -> "2001:db8::7"
// A link-local address with a zone gets "%" and the interface's name, when the interface has
// one now and it is a safe part of a file name (letters, digits, ".", "_", "-") that is not
// digits alone (which an ip text reads as an index), else the decimal index:
//   fe80::1 from interface 3 (eth0)  -> "fe80::1%eth0"
//   fe80::1 from interface 7 (gone)  -> "fe80::1%7"
// Writes at most kAddressTextMax bytes (no terminating zero); returns their count.
size_t addressText(const SenderAddress& address, char* out);
std::string addressText(const SenderAddress& address);

// Dotted IPv4 ("192.0.2.7", four decimal numbers without leading zeros) or IPv6 text in any
// form inet_pton takes ("2001:DB8:0::7", "::ffff:192.0.2.7"); a link-local address with
// room for a zone may name it by an interface that exists now or by a decimal index from 1
// ("fe80::1%eth0", "fe80::1%3"). False for anything else, a zone on another address included.
bool parseAddress(const std::string& text, SenderAddress& address);

// Why `text` is no address when the only fault is its zone: "" when it is an address or
// fails for another reason, else the reason ("no interface eth9 here").
std::string zoneProblem(const std::string& text);
