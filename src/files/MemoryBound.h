// The bound on lines held in memory and not yet written, for all rotators of a dispatcher
// together. Every buffer reports its growth and shrinkage here; past the bound the oldest lines
// of the largest buffer are dropped (the disk keeps refusing them), so that a sender that
// floods loses its own backlog and the quiet ones keep theirs, and the dropped lines are
// counted and reported at most once a second for the whole process.
//   Bound 512 MiB, a flooder's directory holding 500 MiB and three quiet ones 1 MiB each: the
//   flooder's oldest lines go, down to a sixteenth under the bound; the quiet ones lose none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "core/Reporter.h"

// What holds lines counted against a bound (a rotator), so that the bound can ask the largest
// to give some up.
class BoundHolder {
  public:
    virtual ~BoundHolder() = default;
    virtual size_t heldBytes() const = 0;
    // Drops whole lines, oldest first, until the bound's total is at most `target`; returns
    // how many went (none when it holds no whole line it may drop, or none at all may go).
    virtual size_t dropForBound(uint64_t target) = 0;
};

class MemoryBound {
  public:
    // A quarter of the physical memory, at least 512 MiB.
    static uint64_t defaultBytes();

    explicit MemoryBound(uint64_t bytes = defaultBytes()) : bytes_(bytes) {}
    MemoryBound(const MemoryBound&) = delete;
    MemoryBound& operator=(const MemoryBound&) = delete;

    uint64_t bytes() const { return bytes_; }
    // Unwritten bytes of every buffer counted here.
    int64_t unwritten() const { return unwritten_.load(std::memory_order_relaxed); }
    bool exceeded() const { return static_cast<uint64_t>(unwritten()) > bytes_; }
    // Thousands of busy senders can gather half the bound within one write interval on a
    // healthy disk: the dispatcher then writes every buffer early.
    bool pastHalf() const { return static_cast<uint64_t>(unwritten()) > bytes_ / 2; }
    // Senders answered once their messages are safe (RELP) are not read past this: their lines
    // are never dropped (see BoundHolder::dropForBound), so datagrams alone reach the bound.
    bool pastThreeQuarters() const {
        return static_cast<uint64_t>(unwritten()) > bytes_ - bytes_ / 4;
    }

    // Only the dispatcher thread changes the count (other threads may read it), so a plain
    // load and store do and no locked instruction is paid per line.
    void add(int64_t delta) {
        unwritten_.store(unwritten_.load(std::memory_order_relaxed) + delta,
                         std::memory_order_relaxed);
    }

    // Counts lines dropped past the bound; one line on standard error a second at most.
    void dropped(uint64_t lines, time_t now, Reporter& reporter);

    // Holders of lines, from their birth to their end (one thread: the dispatcher's).
    void enter(BoundHolder* holder) { holders_.push_back(holder); }
    void leave(BoundHolder* holder);
    // Past the bound: the largest holders drop their oldest lines until the total is a
    // sixteenth under it (the largest first, the next largest only when it has none left
    // to drop); counted and reported as dropped(). When they cannot (holders that may drop
    // nothing, see BoundHolder), it is tried again only once the total has grown by another
    // sixty-fourth of the bound, or after it came back under the target: not at every line.
    void relieve(time_t now, Reporter& reporter);
    // The total is looked at after writes: back under the target, relieve() tries at once.
    void settle() {
        if (static_cast<uint64_t>(unwritten()) <= target()) retryAbove_ = 0;
    }
    uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    uint64_t target() const { return bytes_ - bytes_ / 16; }

    const uint64_t bytes_;
    std::atomic<int64_t> unwritten_{0};
    uint64_t retryAbove_ = 0;  // after a relieve() that could not reach the target
    std::atomic<uint64_t> dropped_{0};
    OncePerSecond report_;
    std::vector<BoundHolder*> holders_;
};
