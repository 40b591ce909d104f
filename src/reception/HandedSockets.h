// Sockets a service manager hands over at the start: descriptors 3, 4, ... named by
// LISTEN_FDS (their number), LISTEN_PID (the process they are meant for) and LISTEN_FDNAMES.
// A socket that outlives the process keeps its queue while the server restarts: what arrives
// meanwhile waits in the kernel instead of being answered "port unreachable". Each receiver
// takes the handed socket that is what it would have bound (the same transport, family and
// port) and binds the rest itself; those nobody takes are reported and closed.
//   config.xml: port 514, tcp on; handed: UDP IPv4 514, UDP IPv4 5514
//   -> the datagram receiver takes the first, the TCP receiver binds its own, and the second
//      is reported ("UDP on IPv4, port 5514 ... matches nothing") and closed.
#pragma once

#include <string>
#include <vector>

#include "core/Reporter.h"

enum class Transport { Udp, Tcp };

class HandedSockets {
  public:
    struct Handed {
        int fd = -1;       // -1 once taken or closed
        std::string name;  // LISTEN_FDNAMES' entry ("unknown" when it gives none)
    };

    HandedSockets() = default;
    // These descriptors, each owned from now on.
    explicit HandedSockets(std::vector<Handed> sockets);
    // Closes those not taken, without a word (closeUntaken() reports them).
    ~HandedSockets();
    HandedSockets(HandedSockets&& other) noexcept;
    HandedSockets& operator=(HandedSockets&&) = delete;
    HandedSockets(const HandedSockets&) = delete;
    HandedSockets& operator=(const HandedSockets&) = delete;

    // What the service manager handed to this process (none when LISTEN_PID names another).
    // The variables leave the environment, so that no child takes the sockets for its own;
    // each descriptor is made close-on-exec. Values that cannot be used as they are get one
    // line on `reporter` (see readVariables).
    static HandedSockets fromEnvironment(Reporter& reporter);

    // What LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (each null when unset) say to the process
    // `ownPid`, held against the descriptors that are open (`isOpen`): the descriptors handed,
    // their names, and one line (without "brindleaf: ") when the values cannot be used as
    // they are. Names that do not match the count leave every socket "unknown": each is taken
    // by what it is, as always.
    //   pid ours, LISTEN_FDS "2", LISTEN_FDNAMES "udp"  -> 3 and 4, "unknown" each, a line
    //   pid ours, LISTEN_FDS "2", only 3 open           -> 3, a line naming LISTEN_FDS
    //   pid ours, LISTEN_FDS "x"                        -> none, a line naming LISTEN_FDS
    struct Variables {
        std::vector<Handed> sockets;
        std::string problem;
    };
    static Variables readVariables(const char* pid, const char* fds, const char* names, long ownPid,
                                   bool (*isOpen)(int fd));

    // The handed socket of `transport` and `family` (AF_INET, AF_INET6) bound to `port`, or
    // -1 when there is none; the caller owns it from then on. A TCP socket must be listening
    // (it is made non-blocking), an IPv6 one must take IPv6 alone (IPV6_V6ONLY), as the
    // server's own sockets do: a dual-stack one would keep the IPv4 socket from binding.
    int take(Transport transport, int family, unsigned short port);

    // Every handed descriptor whose name begins with `prefix`, whatever it is; the caller owns
    // them from then on (they are neither taken() nor closeUntaken()).
    std::vector<Handed> takeNamed(const std::string& prefix);

    // The descriptors take() has given out.
    const std::vector<int>& taken() const { return taken_; }

    // The ones nobody took: each reported in one line, closed, and its name returned (so that
    // the service manager's store can forget it).
    std::vector<std::string> closeUntaken(Reporter& reporter);

    // The name a socket of the server goes by in the service manager's store:
    //   (Udp, AF_INET6, 514) -> "udp-ipv6-514"
    static std::string nameOf(Transport transport, int family, unsigned short port);
    // What a descriptor is, for a report: "UDP on IPv4, port 514", "not an internet socket".
    static std::string describe(int fd);

  private:
    std::vector<Handed> sockets_;
    std::vector<int> taken_;
};
