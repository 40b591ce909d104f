#include "core/Address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isLinkLocal(const uint8_t* bytes) {
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// fe80::/10 with bits 16..63 zero: the link-local addresses stacks assign, with room for a zone.
bool hasRoomForZone(const uint8_t* bytes) {
    static constexpr uint8_t kZero[6] = {};
    return isLinkLocal(bytes) && std::memcmp(bytes + 2, kZero, sizeof kZero) == 0;
}

void putZone(uint8_t* bytes, uint32_t zone) {
    const uint32_t networkOrder = htonl(zone);
    std::memcpy(bytes + 4, &networkOrder, 4);
}

// An interface name as the last part of a directory name: no "/", no "%", nothing a shell
// or a reader of the tree would trip over.
bool isSafeName(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c) {
        const bool safe = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                          (*c >= '0' && *c <= '9') || *c == '.' || *c == '_' || *c == '-';
        if (!safe) return false;
    }
    return true;
}

// Decimal digits that are an index from 1 to 2^32 - 1, without a leading zero.
bool parseIndex(const std::string& digits, uint32_t& index) {
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
    index = static_cast<uint32_t>(value);
    return true;
}

enum class ZoneParse { kNone, kGood, kBadAddress, kNoInterface };

// The address before a "%" and its zone; kNone when the text has no "%".
ZoneParse parseZoned(const std::string& text, SenderAddress& address) {
    const size_t percent = text.find('%');
    if (percent == std::string::npos) return ZoneParse::kNone;
    SenderAddress a;
    const std::string zone = text.substr(percent + 1);
    if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), a.bytes) != 1 ||
        !hasRoomForZone(a.bytes) || zone.empty() || zone.find('%') != std::string::npos)
        return ZoneParse::kBadAddress;
    // Digits are an index, never a name: "%3" is interface 3 whatever is named "3".
    uint32_t index = 0;
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        if (!parseIndex(zone, index)) return ZoneParse::kBadAddress;
    } else {
        if (zone.size() >= IF_NAMESIZE) return ZoneParse::kNoInterface;
        index = if_nametoindex(zone.c_str());
        if (index == 0) return ZoneParse::kNoInterface;
    }
    putZone(a.bytes, index);
    address = a;
    return ZoneParse::kGood;
}
}  // namespace

SenderAddress ipv4Address(uint32_t networkOrder) {
    SenderAddress a;
    std::memcpy(a.bytes, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(a.bytes + 12, &networkOrder, 4);
    return a;
}

SenderAddress addressOf(const struct sockaddr* address) {
    if (address->sa_family == AF_INET)
        return ipv4Address(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    SenderAddress a{};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(a.bytes, &v6->sin6_addr, 16);
        if (v6->sin6_scope_id != 0 && hasRoomForZone(a.bytes)) putZone(a.bytes, v6->sin6_scope_id);
    }
    return a;
}

bool isIpv4(const SenderAddress& address) {
    return std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

uint32_t zoneOf(const SenderAddress& address) {
    if (!isLinkLocal(address.bytes) || address.bytes[2] != 0 || address.bytes[3] != 0) return 0;
    uint32_t networkOrder;
    std::memcpy(&networkOrder, address.bytes + 4, 4);
    return ntohl(networkOrder);
}

size_t addressText(const SenderAddress& address, char* out) {
    char buf[INET6_ADDRSTRLEN];
    const uint32_t zone = zoneOf(address);
    SenderAddress bare = address;
    if (zone != 0) putZone(bare.bytes, 0);
    const char* text = isIpv4(bare) ? inet_ntop(AF_INET, bare.bytes + 12, buf, sizeof buf)
                                    : inet_ntop(AF_INET6, bare.bytes, buf, sizeof buf);
    // inet_ntop writes an embedded IPv4 address only after six zero groups ("::1.2.3.4"), so
    // no text is longer than eight full groups.
    size_t length = text ? std::strlen(buf) : 0;
    if (length > INET6_ADDRSTRLEN - 1) return 0;
    std::memcpy(out, buf, length);
    if (zone == 0) return length;
    // The name as the interface has it now: one a restart finds renamed gets the new name.
    char name[IF_NAMESIZE];
    const char* suffix = if_indextoname(zone, name);
    char number[11];
    // A name of digits alone is written as the index: an ip text reads digits as one.
    //   fe80::1 from interface 6, named "2"  -> "fe80::1%6", not "fe80::1%2" (interface 2's)
    if (!suffix || !isSafeName(suffix) ||
        std::strspn(suffix, "0123456789") == std::strlen(suffix)) {
        const int n = std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(zone));
        if (n <= 0) return 0;
        suffix = number;
    }
    const size_t suffixLength = std::strlen(suffix);
    if (length + 1 + suffixLength > kAddressTextMax) return 0;
    out[length++] = '%';
    std::memcpy(out + length, suffix, suffixLength);
    return length + suffixLength;
}

std::string addressText(const SenderAddress& address) {
    char buf[kAddressTextMax];
    return std::string(buf, addressText(address, buf));
}

bool parseAddress(const std::string& text, SenderAddress& address) {
    switch (parseZoned(text, address)) {
        case ZoneParse::kGood:
            return true;
        case ZoneParse::kBadAddress:
        case ZoneParse::kNoInterface:
            return false;
        case ZoneParse::kNone:
            break;
    }
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address = ipv4Address(v4.s_addr);
        return true;
    }
    SenderAddress a;
    if (inet_pton(AF_INET6, text.c_str(), a.bytes) != 1) return false;
    // Bits 32..63 of a zoneless link-local text would read as a zone: "fe80:0:0:3::1" is
    // refused rather than taken for "fe80::1%3".
    if (zoneOf(a) != 0) return false;
    address = a;
    return true;
}

std::string zoneProblem(const std::string& text) {
    SenderAddress ignored;
    if (parseZoned(text, ignored) != ZoneParse::kNoInterface) return "";
    return "no interface " + text.substr(text.find('%') + 1) + " here";
}
