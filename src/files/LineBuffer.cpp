#include "files/LineBuffer.h"

#include <algorithm>
#include <cstring>

#include "files/LogFormat.h"

namespace {
// A line is at most a stamp, an address and 1024 bytes escaped fourfold.
constexpr size_t kLargestLine = 4 * 1024 + 64;
// Below this a buffer grows the ordinary way; above it, growth through every power of two
// would be a copy into fresh pages each time.
constexpr size_t kGrowAtOnce = 256 * 1024;
constexpr uint64_t kMostReserved = 64ull << 20;
}  // namespace

size_t LineBuffer::appendLine(uint64_t id, bool raw, const std::string& stamp, const char* address,
                              size_t addressLength, const char* text, size_t textLength,
                              uint32_t cutSize) {
    if (bytes_.size() + kLargestLine > bytes_.capacity() && bytes_.size() >= kGrowAtOnce) {
        // Bytes already written make room first: moved within pages the buffer has, where
        // growing would copy everything into fresh ones.
        compact();
        // Room for a cut size and a quarter more: a write-out that waits a few rounds for its
        // turn (the dispatcher's write budget) finds the buffer a little past the cut size.
        const uint64_t full = static_cast<uint64_t>(cutSize) + cutSize / 4 + kLargestLine;
        ordinaryCapacity_ = static_cast<size_t>(std::min(full, kMostReserved));
        if (full <= kMostReserved && bytes_.size() + kLargestLine > bytes_.capacity())
            bytes_.reserve(std::max<size_t>(static_cast<size_t>(full), 2 * bytes_.size()));
    }
    const size_t oldSize = bytes_.size();
    logformat::appendLine(bytes_, raw, stamp, address, addressLength, text, textLength);
    ids_.push_back(id);
    const size_t added = bytes_.size() - oldSize;
    bound_.add(static_cast<int64_t>(added));
    return added;
}

void LineBuffer::takeBackLast(size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    ids_.pop_back();
    bound_.add(-static_cast<int64_t>(bytes));
}

size_t LineBuffer::endOfLine(size_t from) const {
    const void* end = std::memchr(data() + from, '\n', size() - from);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - data()) + 1 : size();
}

size_t LineBuffer::consume(size_t bytes) {
    bytes = std::min(bytes, size());
    bound_.add(-static_cast<int64_t>(bytes));
    if (bytes == size()) {
        const size_t ended = lines();
        bytes_.clear();
        start_ = 0;
        ids_.clear();
        idsStart_ = 0;
        firstLineWritten_ = 0;
        // A backlog (a disk that refused lines for an hour) may have grown the buffer to
        // hundreds of megabytes; once it is written, the memory goes back. What ordinary
        // traffic fills between passes stays, so a busy buffer is not made again each time.
        if (bytes_.capacity() > 2 * std::max(ordinaryCapacity_, kGrowAtOnce)) {
            std::string().swap(bytes_);
            std::vector<uint64_t>().swap(ids_);
        }
        return ended;
    }
    // Lines that went whole leave their ids; the written part of the next one is counted.
    size_t at = 0;
    size_t ended = 0;
    while (at < bytes) {
        const size_t end = endOfLine(at);
        if (end > bytes) break;
        ++idsStart_;
        ++ended;
        firstLineWritten_ = 0;
        at = end;
    }
    firstLineWritten_ += bytes - at;
    start_ += bytes;
    if (start_ > bytes_.size() / 2) compact();
    return ended;
}

void LineBuffer::compact() {
    if (start_ == 0) return;
    bytes_.erase(0, start_);
    start_ = 0;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(idsStart_));
    idsStart_ = 0;
}

size_t LineBuffer::dropOldest(uint64_t target) {
    const uint64_t total = static_cast<uint64_t>(bound_.unwritten());
    const size_t from = startsInsideALine() ? endOfLine(0) : 0;
    size_t cut = from;
    size_t lines = 0;
    while (cut < size() && total - (cut - from) > target) {
        cut = endOfLine(cut);
        ++lines;
    }
    if (lines == 0) return 0;
    bytes_.erase(start_ + from, cut - from);
    const size_t firstDropped = idsStart_ + (from == 0 ? 0 : 1);
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(firstDropped),
               ids_.begin() + static_cast<std::ptrdiff_t>(firstDropped + lines));
    bound_.add(-static_cast<int64_t>(cut - from));
    return lines;
}
