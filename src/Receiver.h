// The receiver: owns the UDP socket, reads datagrams in batches and hands them, as texts with
// their senders, to the incoming list. It sleeps in poll() until a datagram or the stop comes,
// so an idle server costs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IncomingList.h"
#include "Reporter.h"
#include "Statistics.h"
#include "platform.h"

class UDPSocket;

class Receiver {
  public:
    // Each batch is stamped with one reading of `clock`: the time its lines carry.
    Receiver(IncomingList& list, unsigned short port, Reporter& reporter,
             const platform::Clock& clock = platform::systemClock(),
             int receiveBufferBytes = 16 << 20);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The thread's work: binds the socket (a failure is reported with the socket layer's
    // text, and failed() is set), reads until stop(), then reads what the kernel already
    // holds, and closes the list. Returns when it is done.
    void run();
    // From any thread.
    void stop() { stop_.raise(); }

    bool ready() const { return ready_.load(std::memory_order_acquire); }  // bound, reading
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Raised once the socket is bound (ready()) or could not be (failed()).
    const platform::Event& settled() const { return settled_; }

    // Its counts, from any thread.
    const ReceiverCounters& counters() const { return counters_; }
    // The kernel's drop count of the socket: read now while it is open, its last reading once
    // it is closed, 0 before it is bound. From any thread; a system call each time.
    uint64_t socketDrops() const;

  private:
    IncomingList& list_;
    const unsigned short port_;
    Reporter& reporter_;
    const platform::Clock& clock_;
    const int receiveBufferBytes_;
    platform::Event stop_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    platform::Event settled_;
    ReceiverCounters counters_;
    // Held only to read the drop count and to close the socket, so that no other thread asks
    // a closed (or reused) descriptor.
    mutable std::mutex socketMutex_;
    UDPSocket* socket_ = nullptr;
    uint64_t lastDrops_ = 0;

    void receive(UDPSocket& sock);
};

// Thread start routine; ptr: Receiver*.
void* receiver(void* ptr);
