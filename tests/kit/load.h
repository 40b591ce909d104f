// A steady load of numbered messages from several senders (127.0.0.2, 127.0.0.3, ...) to
// 127.0.0.1, and the check that a sender's log holds each of them once, in order. For tests
// that restart, reload or kill the server while it receives, and count every datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

// The same numbered messages over TCP: sender s is one connection from its address to
// 127.0.0.1:port, each message a frame, octet-counted ("LEN SP MSG") or ended by LF, the ones
// due in each millisecond in one write. When a write fails (the server closed the connection)
// the sender connects again, counts it (reconnects()) and sends the messages of that write
// again, as a relay does: what the server had read of them comes twice, what it had not, once.
class StreamLoad {
  public:
    enum class Framing {
        OctetCounted,
        Lf,
        Both,  // even senders octet-counted, odd ones LF
    };
    // Senders firstSender, firstSender + 1, ...: their texts and addresses are loadText's and
    // SteadyLoad::address's of those numbers; sent() and the rest count from 0.
    StreamLoad(unsigned short port, unsigned senders, double rate, Framing framing,
               size_t bytes = 120, unsigned firstSender = 0);
    ~StreamLoad();  // stops
    StreamLoad(const StreamLoad&) = delete;
    StreamLoad& operator=(const StreamLoad&) = delete;
    // False when a connection cannot be made (throws nothing: the reason is in error()).
    bool start();
    void stop();
    unsigned senders() const { return senders_; }
    uint64_t sent(unsigned i) const { return sent_[i].load(); }
    uint64_t sentInAll() const;
    uint64_t reconnects() const { return reconnects_.load(); }
    // The local port of sender i's connection now (its reconnects change it).
    unsigned short localPort(unsigned i) const { return ports_[i].load(); }
    std::string error() const;

  private:
    const unsigned short port_;
    const unsigned senders_;
    const double rate_;
    const Framing framing_;
    const size_t bytes_;
    const unsigned first_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reconnects_{0};
    std::vector<std::atomic<uint64_t>> sent_;
    std::vector<std::atomic<unsigned short>> ports_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::string error_;
    int connect(unsigned i);
    void run(unsigned i);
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
// `address`: the one its lines carry ("": SteadyLoad::address(s); a relay's own otherwise).
LoadTally tallyLoad(const std::string& logBytes, unsigned s, uint64_t sent,
                    const std::string& address = "");

}  // namespace testutil
