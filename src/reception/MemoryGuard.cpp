/*
 * Keeps one state shared by all callers under the mutex, so the load reading, counters and report
 * throttle change together.
 */
#include "reception/MemoryGuard.h"

#include "core/platform.h"

bool MemoryGuard::mustPause(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While dropping, the load is read on every call, so the pause ends on the first call after
    // the load falls to 89 or below.
    if (dropping_ || nowMs - lastReadMs_ >= 100) {
        load_ = platform::memoryLoadPercent();
        lastReadMs_ = nowMs;
    }
    if (counters_) {
        // Counted as it goes, so that a pause in progress shows in the statistics.
        if (dropping_) counters_->memoryPauseMs.add(static_cast<uint64_t>(nowMs - pauseCountedMs_));
        if (load_ > 89 && !dropping_) counters_->memoryPauses.add();
        pauseCountedMs_ = nowMs;
    }
    if (load_ > 89) {
        if (!dropping_ || nowMs - lastReportMs_ >= 1000) {
            reporter_.out("dropping messages\n");
            lastReportMs_ = nowMs;
        }
        dropping_ = true;
        return true;
    }
    dropping_ = false;
    return false;
}
