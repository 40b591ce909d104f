// Syslog over TCP: one event loop (epoll) on a thread of its own (StreamLoop.h) reads every
// connection without blocking, frames each connection's bytes (Framing.h) and hands the
// messages, with the peer's address, to the incoming list in batches, as the datagram receiver
// does. No client can hold up another or the host: connections are limited in number, read in
// turns of one read each, closed when idle or when they break the framing, each keeps at most
// a frame's first ECHOMAX bytes between reads, and none is read while the dispatcher has a
// large backlog (TCP's own flow control then slows the senders).
//
// RELP is the same loop on a port of its own (over TLS or not): its frames go through the
// connection's session (RelpSession.h), its messages into batches of their own, and each
// syslog command is answered once its message is safe (RelpDesk.h, RelpLink.h), the answers
// written without blocking. A connection whose client does not take its answers, or has many
// commands unanswered, is not read until that changes.
//
// Syslog over TLS is the same loop on a port of its own: a TLS connection's bytes pass through
// its session (TlsSession.h) before they reach the framer, and after that it is a TCP
// connection like any other, counted against the same limit. Its handshake must be over
// within 10 s, and at most 256 connections are in their handshake at once, so a flood of
// connections that never finish it costs established senders nothing.
//
// Under a service manager the plain TCP connections outlive a restart (ConnectionCarry.h): the
// stop hands them to the manager's store instead of reading them to the end, and the next
// start reads on from where the record leaves each.
//
// With sender_rate (RateLimiter.h), the messages of each read are taken from the sender's
// bucket; a read that leaves the bucket owing sets the connection aside (epoll does not watch
// it) until the moment the bucket holds a message again. Nothing is dropped: the kernel's
// buffers fill and TCP slows the sender down to its rate.
//
// This class is the receiver's face to the server: its settings, its listeners, what is
// handed over to it before the run, and what a reload changes while it runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/IncomingList.h"
#include "reception/ConnectionCarry.h"
#include "reception/MemoryGuard.h"
#include "reception/StreamListeners.h"

class RateLimiter;
class Journal;
class TlsContext;

struct StreamSettings {
    unsigned short port = 514;
    bool ipv6 = false;  // also listen on IPv6 (a socket of its own, IPv6 only)
    // 0: the default, 1024, lowered without a word when the process may not open that many
    // files; a number given is lowered with a line on standard error.
    unsigned maxConnections = 0;
    unsigned idleSeconds = 600;
    bool plain = true;  // syslog over TCP on `port`
    // Syslog over TLS on tlsPort, the sessions made from this context (it outlives the
    // receiver); null: none.
    TlsContext* tls = nullptr;
    unsigned short tlsPort = 6514;
    // RELP on relpPort: each syslog command answered once its message is safe (RelpLink.h);
    // with relpTls, TLS from the first byte, the sessions made from that context.
    bool relp = false;
    unsigned short relpPort = 2514;
    TlsContext* relpTls = nullptr;
};

class StreamReceiver {
  public:
    // The connection limit when the setting gives none.
    static constexpr unsigned kDefaultMaxConnections = 1024;

    // Each batch is stamped with one reading of `clock`: the time its lines carry.
    StreamReceiver(IncomingList& list, const StreamSettings& settings, Reporter& reporter,
                   const platform::Clock& clock = platform::systemClock());
    ~StreamReceiver();
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // Before run(): ask this guard, which the datagram receiver shares, instead of one of its
    // own: while it pauses the datagrams, no connection is read or accepted either (the
    // senders' own buffers hold their messages).
    void shareGuard(MemoryGuard& guard) { sharedGuard_ = &guard; }
    // Before run(): each sender's connections are read no faster than `limiter` allows (the
    // table the datagram receiver asks too).
    void limitRates(RateLimiter& limiter) { limiter_ = &limiter; }
    // Before run(): the journal the incoming list records batches in (null: none). RELP
    // answers a recorded message at once, or once the journal's sync covers it when it syncs.
    void watchJournal(Journal* journal) { journal_ = journal; }
    // Before run(): the dispatcher's "every buffer to its files now". While RELP messages
    // wait for their files (the journal did not record them), it is raised every
    // kFilesAskMs, so that they are answered within a fraction of a second rather than after
    // the write pass, up to a minute later.
    void askWritesWith(std::atomic<bool>& writeNow) { writeNow_ = &writeNow; }
    // The listeners it has: one per kind of stream in the settings, each with its port and,
    // after open(), its listening sockets.
    const StreamListeners& listeners() const { return listeners_; }
    // Before open(): the listener of `kind` uses these listening sockets, handed over bound
    // and non-blocking, instead of binding (-1: bind as usual). The receiver owns them from
    // now on.
    void handOver(StreamKind kind, int ipv4, int ipv6) { listeners_.handOver(kind, ipv4, ipv6); }
    // Before run(): the connections the run before carried across the restart, read on from
    // where their record leaves them; a frame whose connection did not come back is a message
    // as it stands. Each counts against the connection limit: one past it is read as far as
    // the kernel holds it and closed, counted as refused. The receiver owns their descriptors
    // from now on. (Those closed already are counted here.)
    void adopt(carry::Adoption adoption);
    // Before run(): at the stop, up to `most` plain TCP connections go to the service manager's
    // store with what the next start needs (carry::store) instead of being read to the end;
    // the rest, and TLS ones, are read and closed. 0 (the default): none go.
    void carryAtStop(size_t most) { carryAtStop_ = most; }
    // Makes the listening sockets, the handed ones taken and the rest bound (a failure is
    // reported with the socket layer's text, failed() is set and false returned). run() does
    // it when it has not been done.
    bool open();
    // The thread's work: reads the connections until stop(); then hands the plain ones to the
    // store when carryAtStop() asks for it, reads what the kernel already holds for each of the
    // rest, gives each partial frame as it stands, closes them, and closes its part of the list.
    void run();
    // From any thread.
    void stop() { stop_.raise(); }

    bool ready() const { return ready_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const StreamCounters& counters() const { return counters_; }
    // The connection limit in force: the setting, or less when the process may not open that
    // many files.
    unsigned maxConnections() const { return maxConnections_.load(); }
    // A reload: the connection limit and the idle time from now on, from any thread (the
    // limit settled as at the start). Connections open past a lowered limit stay; a lowered
    // idle time closes the idle ones at the loop's next look.
    void setLimits(unsigned maxConnections, unsigned idleSeconds);
    // A reload changed the TLS context's permitted peers: from any thread. The loop wakes and
    // closes each TLS session whose peer they no longer name (one line tells how many).
    void recheckPeers();

  private:
    class Loop;

    IncomingList& list_;
    const StreamSettings settings_;
    Reporter& reporter_;
    const platform::Clock& clock_;
    MemoryGuard* sharedGuard_ = nullptr;
    RateLimiter* limiter_ = nullptr;
    Journal* journal_ = nullptr;
    std::atomic<bool>* writeNow_ = nullptr;
    std::atomic<unsigned> maxConnections_;
    std::atomic<unsigned> idleSeconds_;
    unsigned askedConnections_;  // the setting (0: the default)
    StreamListeners listeners_;
    platform::Event stop_;
    platform::Wakeup wake_;  // recheckPeers() wakes the loop with it
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    StreamCounters counters_;
    std::vector<CarriedConnection> carried_;  // adopted, not yet in the loop's table
    size_t carryAtStop_ = 0;

    void settleConnectionLimit();
};

// Thread start routine; ptr: StreamReceiver*.
void* streamReceiver(void* ptr);
