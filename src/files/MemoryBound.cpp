/*
 * Carries out the memory bound: its default size, the count and report of dropped lines, and the
 * loop that asks the largest holders to drop until the total is back under the target.
 */
#include "files/MemoryBound.h"

#include <algorithm>
#include <string>

#include "core/platform.h"

uint64_t MemoryBound::defaultBytes() {
    // On a machine with 1 GiB the quarter is 256 MiB, so 512 MiB is used.
    const uint64_t quarter = platform::physicalMemoryBytes() / 4;
    return std::max<uint64_t>(quarter, 512ull << 20);
}

void MemoryBound::dropped(uint64_t lines, time_t now, Reporter& reporter) {
    const uint64_t total = dropped_.load(std::memory_order_relaxed) + lines;
    dropped_.store(total, std::memory_order_relaxed);
    // The total is counted even when the report is held back, so the next report gives every line
    // so far.
    if (!report_.allow(now)) return;
    reporter.problem("unwritten lines over the memory bound of " + std::to_string(bytes_) +
                     " bytes: dropped the oldest, " + std::to_string(total) + " lines so far");
}

void MemoryBound::leave(BoundHolder* holder) {
    for (size_t i = 0; i < holders_.size(); ++i) {
        if (holders_[i] != holder) continue;
        // The last holder takes the removed one's place: holder order is not kept.
        holders_[i] = holders_.back();
        holders_.pop_back();
        return;
    }
}

void MemoryBound::relieve(time_t now, Reporter& reporter) {
    if (static_cast<uint64_t>(unwritten()) <= retryAbove_) return;
    const uint64_t target = this->target();
    uint64_t lines = 0;
    std::vector<BoundHolder*> tried;
    while (static_cast<uint64_t>(unwritten()) > target) {
        BoundHolder* largest = nullptr;
        for (BoundHolder* h : holders_) {
            // Each holder is asked at most once per call, so holders that drop nothing cannot keep
            // the loop going.
            if (std::find(tried.begin(), tried.end(), h) != tried.end()) continue;
            if (!largest || h->heldBytes() > largest->heldBytes()) largest = h;
        }
        if (!largest || largest->heldBytes() == 0) break;
        tried.push_back(largest);
        lines += largest->dropForBound(target);
    }
    const uint64_t left = static_cast<uint64_t>(unwritten());
    // Bound 512 MiB, 600 MiB left: the next try waits until the total passes 608 MiB.
    retryAbove_ = left > target ? left + bytes_ / 64 : 0;
    if (lines > 0) dropped(lines, now, reporter);
}
