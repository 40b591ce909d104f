/*
 * Decides under a lock whether to pause: load is reread every 100 ms, or each call while dropping;
 * above 89 percent it pauses, reporting at most once a second.
 */
#include "MemoryGuard.h"

#include "platform.h"

bool MemoryGuard::mustPause(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropping_ || nowMs - lastReadMs_ >= 100) {
        load_ = platform::memoryLoadPercent();
        lastReadMs_ = nowMs;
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
