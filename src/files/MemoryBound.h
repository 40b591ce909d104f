// The bound on lines held in memory and not yet written, for all rotators of a dispatcher
// together. Every buffer reports its growth and shrinkage here; past the bound the rotator
// receiving an entry drops its oldest lines (the disk keeps refusing them), and the dropped
// lines are counted and reported at most once a second for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/Reporter.h"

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

    // Only the dispatcher thread changes the count (other threads may read it), so a plain
    // load and store do and no locked instruction is paid per line.
    void add(int64_t delta) {
        unwritten_.store(unwritten_.load(std::memory_order_relaxed) + delta,
                         std::memory_order_relaxed);
    }

    // Counts lines dropped past the bound; one line on standard error a second at most.
    void dropped(uint64_t lines, time_t now, Reporter& reporter);
    uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    const uint64_t bytes_;
    std::atomic<int64_t> unwritten_{0};
    std::atomic<uint64_t> dropped_{0};
    OncePerSecond report_;
};
