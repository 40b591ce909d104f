#include "core/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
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
    if (address->sa_family == AF_INET6)
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return a;
}

bool isIpv4(const SenderAddress& address) {
    return std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

size_t addressText(const SenderAddress& address, char* out) {
    char buf[INET6_ADDRSTRLEN];
    const char* text = isIpv4(address) ? inet_ntop(AF_INET, address.bytes + 12, buf, sizeof buf)
                                       : inet_ntop(AF_INET6, address.bytes, buf, sizeof buf);
    // inet_ntop writes an embedded IPv4 address only after six zero groups ("::1.2.3.4"), so
    // no text is longer than eight full groups.
    const size_t length = text ? std::strlen(buf) : 0;
    if (length > kAddressTextMax) return 0;
    std::memcpy(out, buf, length);
    return length;
}

std::string addressText(const SenderAddress& address) {
    char buf[kAddressTextMax];
    return std::string(buf, addressText(address, buf));
}

bool parseAddress(const std::string& text, SenderAddress& address) {
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address = ipv4Address(v4.s_addr);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), address.bytes) == 1;
}
