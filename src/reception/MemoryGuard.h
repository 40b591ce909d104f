// Decides, before each read of the socket, whether the receiver may read: not while the
// machine's memory load is 90 percent or more (what then arrives waits in the kernel's queue).
#pragma once

#include <cstdint>
#include <mutex>

#include "core/Reporter.h"
#include "core/Statistics.h"

class MemoryGuard {
  public:
    // The pauses and their length are counted in `counters` when given.
    explicit MemoryGuard(Reporter& reporter, ReceiverCounters* counters = nullptr)
        : reporter_(reporter), counters_(counters) {}
    // True: do not read now, wait about 10 ms and ask again. A load reading is reused for
    // 100 ms while reading; "dropping messages" is said when the pause begins and then at
    // most once a second. Every receiver (datagrams, streams) asks the one guard from its own
    // thread, so they pause together and the pause is said once.
    bool mustPause(int64_t nowMs);

  private:
    std::mutex mutex_;
    Reporter& reporter_;
    ReceiverCounters* counters_;
    int64_t pauseCountedMs_ = 0;  // the pause's time is counted up to here
    int64_t lastReadMs_ = INT64_MIN / 2;
    int load_ = 0;
    bool dropping_ = false;
    int64_t lastReportMs_ = INT64_MIN / 2;
};
