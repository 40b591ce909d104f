// A sender's address, IPv4 or IPv6, as the server carries it from the socket to the log line:
// 16 bytes in network order, an IPv4 address as its IPv4-mapped form (::ffff:a.b.c.d), so
// that one device has one directory whichever way its datagrams and connections come.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct SenderAddress {
    uint8_t bytes[16];
};
static_assert(sizeof(SenderAddress) == 16, "an address is 16 bytes");

// The longest text of an address: an IPv6 address in full, eight groups of four hex digits.
constexpr size_t kAddressTextMax = 39;

// An IPv4 address in network byte order, as its mapped form.
SenderAddress ipv4Address(uint32_t networkOrder);
// The address of a socket address record (AF_INET or AF_INET6); all zeros for another family.
SenderAddress addressOf(const struct sockaddr* address);
bool isIpv4(const SenderAddress& address);

// The text a sender's directory and lines carry: dotted decimal for IPv4 (and IPv4-mapped)
// addresses, else the compressed form of RFC 5952 (lower case, the longest run of zero groups
// as "::").
//   ::ffff:192.0.2.7       -> "192.0.2.7"
//   2001:0db8:0:0:0:0:0:7  -> "2001:db8::7"
// Writes at most kAddressTextMax bytes (no terminating zero); returns their count.
size_t addressText(const SenderAddress& address, char* out);
std::string addressText(const SenderAddress& address);

// Dotted IPv4 ("192.0.2.7", four decimal numbers without leading zeros) or IPv6 text in any
// form inet_pton takes ("2001:DB8:0::7", "::ffff:192.0.2.7"). False for anything else.
bool parseAddress(const std::string& text, SenderAddress& address);
