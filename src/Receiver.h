// The receiver: owns the UDP socket, reads datagrams in batches and hands them, as texts with
// their senders, to the incoming list. It sleeps in poll() until a datagram or the stop comes,
// so an idle server costs nothing.
#pragma once

#include <atomic>
#include <memory>

#include "IncomingList.h"
#include "Reporter.h"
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

  private:
    IncomingList& list_;
    const unsigned short port_;
    Reporter& reporter_;
    const platform::Clock& clock_;
    const int receiveBufferBytes_;
    platform::Event stop_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};

    void receive(UDPSocket& sock);
};

// Thread start routine; ptr: Receiver*.
void* receiver(void* ptr);
