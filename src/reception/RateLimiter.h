// sender_rate: each sender address gets a bucket of sender_burst messages that refills at
// sender_rate a second, across every transport it uses. A datagram over it is dropped before
// it is recorded anywhere; a stream connection (TCP, TLS, RELP) is never dropped from but is
// not read again until its sender's bucket allows, so TCP's own flow control slows the sender
// and nothing of it is lost.
//
// The bucket is kept as one time per sender (the "theoretical arrival time" of a cell-rate
// check): a message at time t fits when the sender's time is at most burst - 1 intervals
// ahead of t, and takes one interval. That is a token bucket of `burst` tokens exactly, held
// in one number:
//   rate 1000 (1 ms an interval), burst 3, an idle sender: three datagrams at t fit (its time
//   goes to t + 3 ms), a fourth at t does not; at t + 1 ms one more fits.
//
// One table for both receiver threads, so the limit is per address whatever way it comes. Its
// lock is taken once per batch (up to 64 datagrams of a recvmmsg, or one read of a stream
// connection), never per datagram; with no rate given anywhere it is not taken at all. Like the
// dispatcher's table of senders, it keeps every address it has seen.
//
// Told on standard error, one line when a sender begins to be limited and one when it has kept
// within its rate for a second again (with what was dropped or held back meanwhile); at most
// ten such lines a second, the rest summed up in the next one.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Address.h"
#include "core/Limits.h"
#include "core/Reporter.h"
#include "core/Statistics.h"

class RateLimiter {
  public:
    explicit RateLimiter(Reporter& reporter) : reporter_(reporter) {}
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // The limits and the groups (sender address -> group name) from now on, from any thread
    // (the start, a reload). A sender already known takes its new rate at its next message;
    // what its bucket had taken stays taken.
    void configure(const Limits& limits, const std::map<std::string, std::string>& groups);
    // A rate is given for some sender: the receivers ask the table. A plain load.
    bool active() const { return active_.load(std::memory_order_relaxed); }
    // A rate is given, or a sender's time over its rate has still to be told to its end: the
    // receivers sweep now and then.
    bool watching() const { return active() || open_.load(std::memory_order_relaxed) > 0; }

    // The monotonic clock in nanoseconds, as the receivers read it once per batch.
    static int64_t nowNs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }

    // One batch's turn at the table: the lock is held from here to the end of the turn, and
    // the lines it has to tell are told after it is released.
    class Turn {
      public:
        Turn(RateLimiter& limiter, int64_t nowNs);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // A datagram of `sender`: true to keep it; false when it is over the rate (counted as
        // dropped).
        bool admit(const SenderAddress& sender);
        // `count` messages a stream connection of `sender` has just given: taken from its
        // bucket whatever it holds (those past it counted as held back). Returns the time
        // (ns) before which no connection of the sender is to be read again; at most `now`
        // when it may be read at once.
        int64_t take(const SenderAddress& sender, uint64_t count);

      private:
        RateLimiter& limiter_;
        std::unique_lock<std::mutex> lock_;
        const int64_t now_;
    };

    // Ends the episodes of the senders that have kept within their rate for a second, one
    // line each. Returns the time (ns) to look again, INT64_MAX while no sender is limited.
    // Any thread; without an open episode it costs one load.
    int64_t sweep(int64_t nowNs);
    // A sweep now, when watching(), as a receiver's wait: the milliseconds until the next one
    // (rounded up, at most a minute), -1 when none is needed.
    int sweepWaitMs();

    // What was limited: every message in all, and each sender's by its address text.
    struct Figures {
        uint64_t limited = 0;
        std::unordered_map<std::string, uint64_t> bySender;
    };
    Figures figures() const;

  private:
    struct Entry {
        SenderAddress address{};
        bool used = false;
        bool limited = false;  // an episode is open
        uint32_t generation = 0;
        int64_t tat = 0;          // its bucket, as a time: see the top
        int64_t interval = 0;     // ns a message; 0: no limit for it
        int64_t tolerance = 0;    // (burst - 1) intervals
        uint64_t rate = 0;        // as given, for the lines told
        uint64_t limitedAll = 0;  // dropped and held back, since the start
        uint64_t episodeDropped = 0;
        uint64_t episodeHeld = 0;
        int64_t episodeStart = 0;
        int64_t lastLimited = 0;
    };
    Entry& entryOf(const SenderAddress& address);
    size_t homeSlot(const SenderAddress& address) const;
    void resolve(Entry& e);
    void limited(Entry& e, uint64_t dropped, uint64_t held, int64_t now);
    // Under the lock: a line for after it.
    void tell(std::string line, int64_t now);
    // Without the lock: the lines a turn or a sweep left.
    void flushLines(std::vector<std::string>& lines);

    Reporter& reporter_;
    std::atomic<bool> active_{false};
    std::atomic<int> open_{0};  // episodes open
    std::atomic<int64_t> nextSweep_{INT64_MAX};

    mutable std::mutex mutex_;
    Limits limits_;
    std::map<std::string, std::string> groups_;
    uint32_t generation_ = 1;
    std::vector<Entry> table_ = std::vector<Entry>(1024);  // open addressing
    size_t used_ = 0;
    std::vector<SenderAddress> episodes_;  // of the senders limited now
    uint64_t limitedAll_ = 0;
    // The lines of a turn, told once the lock is released; at most kLinesPerSecond a second.
    std::vector<std::string> lines_;
    int64_t lineSecond_ = INT64_MIN;
    unsigned linesThisSecond_ = 0;
    uint64_t linesHeldBack_ = 0;
};
