#include "LineBuffer.h"

#include <algorithm>

#include "LogFormat.h"

namespace {
// A line is at most a stamp, an address and 1024 bytes escaped fourfold.
constexpr size_t kLargestLine = 4 * 1024 + 64;
// Below this a buffer grows the ordinary way; above it, growth through every power of two
// would be a copy into fresh pages each time.
constexpr size_t kGrowAtOnce = 256 * 1024;
constexpr uint64_t kMostReserved = 64ull << 20;
}  // namespace

void LineBuffer::appendLine(bool raw, const std::string& stamp, const char* address,
                            size_t addressLength, const char* text, size_t textLength,
                            uint32_t cutSize) {
    const size_t oldSize = bytes_.size();
    if (oldSize + kLargestLine > bytes_.capacity() && oldSize >= kGrowAtOnce) {
        const uint64_t full = static_cast<uint64_t>(cutSize) + kLargestLine;
        if (full <= kMostReserved)
            bytes_.reserve(std::max<size_t>(static_cast<size_t>(full), 2 * oldSize));
    }
    logformat::appendLine(bytes_, raw, stamp, address, addressLength, text, textLength);
    bound_.add(static_cast<int64_t>(bytes_.size() - oldSize));
}

void LineBuffer::consume(size_t bytes) {
    bytes = std::min(bytes, bytes_.size());
    if (bytes == bytes_.size()) {
        bytes_.clear();
    } else {
        bytes_.erase(0, bytes);
    }
    bound_.add(-static_cast<int64_t>(bytes));
}

size_t LineBuffer::endOfLine(size_t from) const {
    const size_t end = bytes_.find('\n', from);
    return end == std::string::npos ? bytes_.size() : end + 1;
}

size_t LineBuffer::dropOldest(size_t from, uint64_t target) {
    const uint64_t total = static_cast<uint64_t>(bound_.unwritten());
    size_t cut = from;
    size_t lines = 0;
    while (cut < bytes_.size() && total - (cut - from) > target) {
        cut = endOfLine(cut);
        ++lines;
    }
    if (cut == from) return 0;
    bytes_.erase(from, cut - from);
    bound_.add(-static_cast<int64_t>(cut - from));
    return lines;
}

size_t LineBuffer::lines() const {
    return static_cast<size_t>(std::count(bytes_.begin(), bytes_.end(), '\n'));
}
