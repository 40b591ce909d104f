#include "files/MemoryBound.h"

#include <algorithm>
#include <string>

#include "core/platform.h"

uint64_t MemoryBound::defaultBytes() {
    const uint64_t quarter = platform::physicalMemoryBytes() / 4;
    return std::max<uint64_t>(quarter, 512ull << 20);
}

void MemoryBound::dropped(uint64_t lines, time_t now, Reporter& reporter) {
    const uint64_t total = dropped_.load(std::memory_order_relaxed) + lines;
    dropped_.store(total, std::memory_order_relaxed);
    if (!report_.allow(now)) return;
    reporter.problem("unwritten lines over the memory bound of " + std::to_string(bytes_) +
                     " bytes: dropped the oldest, " + std::to_string(total) + " lines so far");
}
