// The receiver: owns the UDP socket (and, with IPv6 on, a second one for IPv6), reads
// datagrams in batches and hands them, as texts with their senders, to the incoming list. It
// sleeps in poll() until a datagram or the stop comes, so an idle server costs nothing. With
// sender_rate, a datagram over its sender's rate (RateLimiter.h) is dropped here, before the
// batch is handed over: it is counted, never recorded in the journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/IncomingList.h"
#include "reception/MemoryGuard.h"

class RateLimiter;
class UDPSocket;
class UDP6Socket;

class Receiver {
  public:
    // Each batch is stamped with one reading of `clock`: the time its lines carry.
    Receiver(IncomingList& list, unsigned short port, Reporter& reporter,
             const platform::Clock& clock = platform::systemClock(),
             int receiveBufferBytes = 16 << 20);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Before open() or run(): also receive IPv6 datagrams on the same port (a socket of its
    // own, IPv6 only, beside the IPv4 one).
    void alsoIpv6() { ipv6_ = true; }
    // Before open(): use these sockets, handed over bound, instead of binding (-1: bind as
    // usual). The receiver owns them from now on.
    void handOver(int ipv4, int ipv6) {
        handed4_ = ipv4;
        handed6_ = ipv6;
    }
    // After open(): the descriptor of its IPv4 or IPv6 socket, -1 when it has none.
    int descriptor(bool ipv6) const;
    // Before run(): ask this guard, which another receiver shares, instead of one of its own.
    void shareGuard(MemoryGuard& guard) { sharedGuard_ = &guard; }
    // Before run(): datagrams over their sender's rate, as `limiter` says, are dropped.
    void limitRates(RateLimiter& limiter) { limiter_ = &limiter; }

    // Binds the sockets (a failure is reported with the socket layer's text, failed() is set
    // and false returned). run() does it when it has not been done.
    bool open();
    // The thread's work: opens the sockets unless open, reads until stop(), then reads what
    // the kernel already holds, and closes its part of the list. Returns when it is done.
    void run();
    // From any thread.
    void stop() { stop_.raise(); }

    bool ready() const { return ready_.load(std::memory_order_acquire); }  // bound, reading
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Raised once the socket is bound (ready()) or could not be (failed()).
    const platform::Event& settled() const { return settled_; }

    // Its counts, from any thread.
    const ReceiverCounters& counters() const { return counters_; }
    // Where a memory guard shared with another receiver counts its pauses.
    ReceiverCounters* pauseCounters() { return &counters_; }
    // The kernel's drop count of the socket: read now while it is open, its last reading once
    // it is closed, 0 before it is bound. From any thread; a system call each time.
    uint64_t socketDrops() const;

  private:
    IncomingList& list_;
    const unsigned short port_;
    Reporter& reporter_;
    const platform::Clock& clock_;
    const int receiveBufferBytes_;
    bool ipv6_ = false;
    int handed4_ = -1;
    int handed6_ = -1;
    MemoryGuard* sharedGuard_ = nullptr;
    RateLimiter* limiter_ = nullptr;
    std::unique_ptr<UDPSocket> sock_;
    std::unique_ptr<UDP6Socket> sock6_;
    platform::Event stop_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    platform::Event settled_;
    ReceiverCounters counters_;
    // Held only to read the drop count and to close the socket, so that no other thread asks
    // a closed (or reused) descriptor.
    mutable std::mutex socketMutex_;
    UDPSocket* socket_ = nullptr;
    UDP6Socket* socket6_ = nullptr;
    uint64_t lastDrops_ = 0;
    uint64_t dropsNow() const;

    void receive(MemoryGuard& guard);
    // Tells the ends of senders' times over their rate that are due; the wait (ms) until the
    // next one may be, -1 when none is limited.
    int sweepRates();
};

// Thread start routine; ptr: Receiver*.
void* receiver(void* ptr);
