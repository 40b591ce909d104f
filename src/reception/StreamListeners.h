// The stream receiver's listening sockets: one listener per kind of stream it takes, each on
// its port with an IPv4 socket (all local addresses) and, where IPv6 is on, an IPv6-only one
// beside it. open() makes every socket, here and nowhere else: from the socket the service
// manager handed over for it when there is one (handOver), by a bind otherwise.
//   syslog on 514, syslog over TLS on 6514, IPv6 on; handed: TCP IPv4 6514
//   -> binds TCP IPv4 514 and IPv6 514, takes the handed IPv4 6514, binds IPv6 6514.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class TCPListenSocket;

enum class StreamKind {
    Syslog,     // syslog over TCP
    SyslogTls,  // syslog over TLS
    Relp,       // RELP
    RelpTls,    // RELP over TLS from the first byte
};

struct StreamListener {
    StreamListener(StreamKind itsKind, unsigned short itsPort);
    ~StreamListener();
    StreamListener(StreamListener&&) noexcept;
    StreamListener& operator=(StreamListener&&) noexcept;

    StreamKind kind;
    unsigned short port;
    // By family, [0] IPv4 and [1] IPv6: before open(), the socket handed over for it (-1:
    // none, it is bound); after, the listening socket (null: none, IPv6 being off).
    int handed[2] = {-1, -1};
    std::unique_ptr<TCPListenSocket> sockets[2];

    bool tls() const { return kind == StreamKind::SyslogTls || kind == StreamKind::RelpTls; }
    bool relp() const { return kind == StreamKind::Relp || kind == StreamKind::RelpTls; }
    // The descriptor of its IPv4 or IPv6 listening socket, -1 when it has none.
    int descriptor(bool ipv6) const;
};

class StreamListeners {
  public:
    StreamListeners() = default;
    // Closes the handed sockets that open() did not take.
    ~StreamListeners();
    StreamListeners(const StreamListeners&) = delete;
    StreamListeners& operator=(const StreamListeners&) = delete;

    // One more listener, before open(): its place is its index, and the epoll tag of each of
    // its sockets follows from it.
    void add(StreamKind kind, unsigned short port);
    // Before open(): the listener of `kind` takes these sockets, handed over bound and
    // non-blocking, instead of binding (-1: bind as usual). They are owned from now on (closed
    // at once when no listener is of that kind).
    void handOver(StreamKind kind, int ipv4, int ipv6);
    // Makes every listener's sockets, the IPv6 ones only with `ipv6`. False with the socket
    // layer's text in `problem` when one cannot be made: then none is open.
    bool open(bool ipv6, std::string& problem);
    // The stop: nothing more is accepted.
    void close();

    size_t size() const { return listeners_.size(); }
    StreamListener& operator[](size_t index) { return listeners_[index]; }
    std::vector<StreamListener>::const_iterator begin() const { return listeners_.begin(); }
    std::vector<StreamListener>::const_iterator end() const { return listeners_.end(); }

  private:
    std::vector<StreamListener> listeners_;
};
