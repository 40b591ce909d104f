// A steady load of numbered messages from several senders (127.0.0.2, 127.0.0.3, ...) to
// 127.0.0.1, and the check that a sender's log holds each of them once, in order. For tests
// that restart, reload or kill the server while it receives, and count every datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// Sender s's message n: "<13>load s=S n=000000042 " and filler up to `bytes` (at least 40).
std::string loadText(unsigned s, uint64_t n, size_t bytes);

class SteadyLoad {
  public:
    // `rate` messages a second in all, spread evenly over `senders` threads, each from its own
    // address, sent in slices of a millisecond; nothing is sent before start(). Stopped and
    // started again, each sender's numbers go on where they stopped.
    SteadyLoad(unsigned short port, unsigned senders, double rate, size_t bytes = 120);
    ~SteadyLoad();  // stops
    SteadyLoad(const SteadyLoad&) = delete;
    SteadyLoad& operator=(const SteadyLoad&) = delete;
    void start();
    void stop();
    unsigned senders() const { return senders_; }
    // Messages sender s has sent so far (all of them once stopped); failed sends are not
    // counted, and the message is sent again.
    uint64_t sent(unsigned s) const { return sent_[s].load(); }
    uint64_t sentInAll() const;
    static std::string address(unsigned s);  // "127.0.0.2" for s = 0

  private:
    const unsigned short port_;
    const unsigned senders_;
    const double rate_;
    const size_t bytes_;
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<uint64_t>> sent_;
    std::vector<std::thread> threads_;
    void run(unsigned s);
};

// What a sender's log (its lines, as readSenderLog gives them) holds of its messages 0 to
// sent - 1: lost ones, repeated ones, ones after a later one, and lines that are not its.
struct LoadTally {
    uint64_t present = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t outOfOrder = 0;
    uint64_t foreign = 0;
    bool perfect() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && foreign == 0; }
    std::string describe() const;
};
LoadTally tallyLoad(const std::string& logBytes, unsigned s, uint64_t sent);

}  // namespace testutil
