/*
 * Turns the service manager's variables into a list of owned descriptors and hands them out one by
 * one. readVariables parses the values against an injected open-check, and fromEnvironment feeds
 * it the real environment and process ID. take and takeNamed give a descriptor away by setting its
 * entry to -1, so receivers must ask before closeUntaken runs. Whatever still holds a descriptor
 * after that is closed with a report by closeUntaken, or silently by the destructor.
 */
#include "reception/HandedSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Reads an int socket option. It returns false when the call fails or when the kernel fills a size
// other than an int, so `value` is used only when it is whole.
bool intOption(int fd, int level, int option, int& value) {
    socklen_t length = sizeof value;
    return getsockopt(fd, level, option, &value, &length) == 0 && length == sizeof value;
}

// The family, transport and port of an internet socket; false for anything else (a pipe, a
// Unix socket, a socket of another protocol).
bool inspect(int fd, int& family, Transport& transport, unsigned short& port) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    family = local.ss_family;
    if (family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    else if (family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    else
        return false;
    int type = 0, protocol = 0;
    if (!intOption(fd, SOL_SOCKET, SO_TYPE, type) ||
        !intOption(fd, SOL_SOCKET, SO_PROTOCOL, protocol))
        return false;
    // Type and protocol must both agree, so a SOCK_DGRAM that is not UDP or a SOCK_STREAM that is
    // not TCP falls through to false.
    if (type == SOCK_DGRAM && protocol == IPPROTO_UDP) {
        transport = Transport::Udp;
        return true;
    }
    if (type == SOCK_STREAM && protocol == IPPROTO_TCP) {
        transport = Transport::Tcp;
        return true;
    }
    return false;
}

}  // namespace

HandedSockets::HandedSockets(std::vector<Handed> sockets) : sockets_(std::move(sockets)) {}

HandedSockets::HandedSockets(HandedSockets&& other) noexcept
    : sockets_(std::move(other.sockets_)), taken_(std::move(other.taken_)) {
    // A moved-from vector is only in a valid but unspecified state; clearing it makes sure the old
    // object's destructor closes none of the descriptors this one now owns.
    other.sockets_.clear();
}

HandedSockets::~HandedSockets() {
    for (const Handed& h : sockets_) {
        if (h.fd >= 0) close(h.fd);
    }
}

namespace {

// A decimal number without sign or blanks, at most `most`; false for anything else.
bool decimal(const char* text, long most, long& value) {
    // Leading zeros are accepted, so "0042" reads as 42. The bound is checked after each digit,
    // which stops a long run of digits before `value` can overflow.
    if (!text || !*text) return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > most) return false;
    }
    return true;
}

bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

}  // namespace

HandedSockets::Variables HandedSockets::readVariables(const char* pid, const char* fds,
                                                      const char* names, long ownPid,
                                                      bool (*isOpen)(int fd)) {
    Variables v;
    long forPid = 0, count = 0;
    // No LISTEN_PID, or another process's: not meant for us (a child of the service's).
    if (!fds || !pid) return v;
    if (!decimal(pid, 1L << 30, forPid)) {
        v.problem =
            std::string("LISTEN_PID \"") + pid + "\" is not a process ID; no handed socket is used";
        return v;
    }
    if (forPid != ownPid) return v;
    // Past this, no descriptor can be open: a larger count is no count of descriptors.
    const long most = std::max(0L, sysconf(_SC_OPEN_MAX) - SD_LISTEN_FDS_START);
    if (!decimal(fds, most, count)) {
        v.problem = std::string("LISTEN_FDS \"") + fds +
                    "\" is not a number of descriptors; no handed socket is used";
        return v;
    }
    std::vector<std::string> given;
    if (names) {
        const std::string all = names;
        // Splits on every colon and keeps empty pieces: "a::b" gives "a", "", "b", and an empty
        // variable gives one empty name.
        for (size_t from = 0;;) {
            const size_t colon = all.find(':', from);
            given.push_back(all.substr(from, colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    // Names are used only when there is exactly one for each counted descriptor. Any other count
    // discards all of them rather than guessing which name belongs where.
    const bool named = names && given.size() == static_cast<size_t>(count);
    long missing = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = static_cast<int>(SD_LISTEN_FDS_START + i);
        // A counted descriptor that is not open is left out but does not shift the names:
        // descriptor 3 + i keeps name i.
        if (!isOpen(fd)) {
            ++missing;
            continue;
        }
        Handed h;
        h.fd = fd;
        h.name = named && !given[static_cast<size_t>(i)].empty() ? given[static_cast<size_t>(i)]
                                                                 : "unknown";
        v.sockets.push_back(h);
    }
    // A missing descriptor takes precedence, so only one problem line is produced even when the
    // names are also off.
    if (missing > 0) {
        v.problem = "LISTEN_FDS is " + std::to_string(count) + ", but " + std::to_string(missing) +
                    " of descriptors 3 to " + std::to_string(SD_LISTEN_FDS_START + count - 1) +
                    (missing == 1 ? " is" : " are") +
                    " not open; the open ones are taken by what they are";
    } else if (names && !named) {
        v.problem = "LISTEN_FDNAMES has " + std::to_string(given.size()) +
                    (given.size() == 1 ? " name" : " names") + " for LISTEN_FDS " +
                    std::to_string(count) + "; the sockets are taken by what they are";
    }
    return v;
}

HandedSockets HandedSockets::fromEnvironment(Reporter& reporter) {
    // readVariables copies what it needs into strings before the unsetenv calls below, which may
    // invalidate the pointers getenv returned.
    Variables v =
        readVariables(getenv("LISTEN_PID"), getenv("LISTEN_FDS"), getenv("LISTEN_FDNAMES"),
                      static_cast<long>(getpid()), descriptorOpen);
    // Read by us alone: a child must not take the sockets for its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    for (const Handed& h : v.sockets) {
        const int flags = fcntl(h.fd, F_GETFD);
        if (flags >= 0) fcntl(h.fd, F_SETFD, flags | FD_CLOEXEC);
    }
    if (!v.problem.empty()) reporter.problem(v.problem);
    return HandedSockets(std::move(v.sockets));
}

int HandedSockets::take(Transport transport, int family, unsigned short port) {
    // The first entry that passes every check is taken, so of two identical handed sockets the
    // second is left for closeUntaken.
    for (Handed& h : sockets_) {
        if (h.fd < 0) continue;
        int f = 0;
        Transport t = Transport::Udp;
        unsigned short p = 0;
        if (!inspect(h.fd, f, t, p) || f != family || t != transport || p != port) continue;
        int flag = 0;
        if (family == AF_INET6 && (!intOption(h.fd, IPPROTO_IPV6, IPV6_V6ONLY, flag) || flag == 0))
            continue;
        if (transport == Transport::Tcp) {
            // SO_ACCEPTCONN is 0 for a stream socket that is bound but not listening, and such a
            // socket is skipped.
            if (!intOption(h.fd, SOL_SOCKET, SO_ACCEPTCONN, flag) || flag == 0) continue;
            const int flags = fcntl(h.fd, F_GETFL);
            // A socket whose flags cannot be made non-blocking stays in the list. It is then
            // reported and closed later instead of being given out half-prepared.
            if (flags < 0 || fcntl(h.fd, F_SETFL, flags | O_NONBLOCK) != 0) continue;
        }
        const int fd = h.fd;
        h.fd = -1;
        taken_.push_back(fd);
        return fd;
    }
    return -1;
}

std::vector<HandedSockets::Handed> HandedSockets::takeNamed(const std::string& prefix) {
    std::vector<Handed> named;
    for (Handed& h : sockets_) {
        // compare(0, prefix.size(), prefix) is a prefix test. An empty prefix takes every
        // remaining socket, and a name shorter than the prefix takes none.
        if (h.fd < 0 || h.name.compare(0, prefix.size(), prefix) != 0) continue;
        named.push_back(h);
        h.fd = -1;
    }
    return named;
}

std::vector<std::string> HandedSockets::closeUntaken(Reporter& reporter) {
    std::vector<std::string> names;
    for (Handed& h : sockets_) {
        if (h.fd < 0) continue;
        const std::string line = "handed socket " + std::to_string(h.fd) + " (\"" + h.name +
                                 "\", " + describe(h.fd) +
                                 ") matches nothing this configuration listens on; closed";
        close(h.fd);  // before the line says so
        reporter.problem(line);
        h.fd = -1;
        names.push_back(h.name);
    }
    return names;
}

std::string HandedSockets::nameOf(Transport transport, int family, unsigned short port) {
    return std::string(transport == Transport::Udp ? "udp" : "tcp") +
           (family == AF_INET6 ? "-ipv6-" : "-ipv4-") + std::to_string(port);
}

std::string HandedSockets::describe(int fd) {
    int family = 0;
    Transport transport = Transport::Udp;
    unsigned short port = 0;
    if (!inspect(fd, family, transport, port)) return "not a UDP or TCP socket";
    std::string text = transport == Transport::Udp ? "UDP" : "TCP";
    text += family == AF_INET6 ? " on IPv6" : " on IPv4";
    int flag = 0;
    // Traced: a TCP socket on IPv6 with IPV6_V6ONLY 0 that is not listening on port 601 reads "TCP
    // on IPv6 and IPv4, not listening, port 601".
    if (family == AF_INET6 && intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, flag) && flag == 0)
        text += " and IPv4";
    if (transport == Transport::Tcp && intOption(fd, SOL_SOCKET, SO_ACCEPTCONN, flag) && flag == 0)
        text += ", not listening";
    return text + ", port " + std::to_string(port);
}
