// The stream receiver's open connections, each in a slot that a later connection takes again
// once it is closed. An epoll event names its connection by a tag of slot and generation, so
// an event still pending for a connection closed in the same turn is not taken for the one
// that has its slot since:
//   slot 3 closed in generation 7, accepted again as generation 8: an event tagged (7, 3) is
//   passed over, one tagged (8, 3) is the new connection's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Address.h"
#include "reception/ByteStream.h"
#include "reception/Framing.h"
#include "reception/RelpLink.h"
#include "reception/StreamListeners.h"

struct Connection {
    ByteStream stream;  // closed: a free slot
    uint32_t generation = 0;
    SenderAddress peer{};
    int64_t acceptedMs = 0;  // when a TLS client's time for its handshake began
    int64_t lastReadMs = 0;
    Framer framer;
    bool watchingWrite = false;            // epoll watches it for EPOLLOUT instead of EPOLLIN
    StreamKind kind = StreamKind::Syslog;  // of the listener that accepted it
    // Not read before this time (monotonic ns): its sender is over its rate (sender_rate),
    // and epoll does not watch it meanwhile. 0: read in its turn.
    int64_t notBeforeNs = 0;
    // A RELP connection's session, waiting messages and answers; null for syslog.
    std::unique_ptr<RelpLink> relp;

    bool isOpen() const { return stream.isOpen(); }
};

class ConnectionTable {
  public:
    // Tags below this one are the event loop's own (its stop, its listening sockets).
    static constexpr uint64_t kFirstTag = 16;

    // A slot for the socket `fd` just accepted from `peer` (a free one, or a new one at the
    // end), with the next generation, its stream plain, its framer new, its kind Syslog and its
    // times `nowMs`.
    // The reference holds until the next add().
    Connection& add(int fd, const SenderAddress& peer, int64_t nowMs);
    // The slot of `c`, whose stream is closed, is free for the next connection.
    void release(Connection& c);

    uint64_t tagOf(const Connection& c) const {
        return (uint64_t{c.generation} << 32) |
               (kFirstTag + static_cast<uint64_t>(&c - slots_.data()));
    }
    // The open connection an event's tag names; null when the tag is none of a connection's,
    // or its connection has closed since.
    Connection* find(uint64_t tag) {
        const uint64_t index = tag & 0xffffffffu;
        if (index < kFirstTag || index - kFirstTag >= slots_.size()) return nullptr;
        Connection& c = slots_[static_cast<size_t>(index - kFirstTag)];
        if (!c.isOpen() || c.generation != static_cast<uint32_t>(tag >> 32)) return nullptr;
        return &c;
    }

    // Every slot, free ones included (isOpen() tells).
    std::vector<Connection>::iterator begin() { return slots_.begin(); }
    std::vector<Connection>::iterator end() { return slots_.end(); }

  private:
    std::vector<Connection> slots_;
    std::vector<size_t> free_;  // slots to use again
};
