// A rotator's lines that are not written yet, in arrival order, whole lines each ending in
// CR LF between calls. Every change of its size is counted against the MemoryBound it was
// given, so the bound always knows what all buffers hold together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryBound.h"

class LineBuffer {
  public:
    explicit LineBuffer(MemoryBound& bound) : bound_(bound) {}
    ~LineBuffer() { bound_.add(-static_cast<int64_t>(bytes_.size())); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    const char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    MemoryBound& bound() const { return bound_; }

    // Appends one log line (see logformat::appendLine). `cutSize` is the rotator's size limit:
    // a busy buffer fills up to it between write-outs, so it takes that room at once.
    void appendLine(bool raw, const std::string& stamp, const char* address, size_t addressLength,
                    const char* text, size_t textLength, uint32_t cutSize);
    // The first `bytes` have reached a file.
    void consume(size_t bytes);
    void clear() { consume(bytes_.size()); }
    // Removes whole lines from offset `from` on, oldest first, until the bound's total is at
    // most `target`. Returns how many lines went.
    size_t dropOldest(size_t from, uint64_t target);
    // Lines or remainders of lines held.
    size_t lines() const;
    // Offset just past the first line end at or after `from`; size() when there is none.
    size_t endOfLine(size_t from) const;

    // A hint that a line is appended soon.
    void prefetchEnd() const { __builtin_prefetch(bytes_.data() + bytes_.size(), 1); }

  private:
    std::string bytes_;
    MemoryBound& bound_;
};
