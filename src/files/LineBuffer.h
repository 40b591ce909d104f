// A rotator's lines that are not written yet, in arrival order, whole lines each ending in
// CR LF, except that the first may have lost its beginning to a write that stopped inside it.
// Every change of its size is counted against the MemoryBound it was given, so the bound
// always knows what all buffers hold together. Each line keeps the journal id of its message,
// so the journal can be told exactly which messages are still only in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/MemoryBound.h"

class LineBuffer {
  public:
    explicit LineBuffer(MemoryBound& bound) : bound_(bound) {}
    ~LineBuffer() { bound_.add(-static_cast<int64_t>(size())); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    const char* data() const { return bytes_.data() + start_; }
    size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }

    // Appends one log line (see logformat::appendLine) of the message with journal id `id`;
    // returns its bytes. `cutSize` is the rotator's size limit: a busy buffer fills up to it
    // between write-outs, so it takes that room at once.
    size_t appendLine(uint64_t id, bool raw, const std::string& stamp, const char* address,
                      size_t addressLength, const char* text, size_t textLength, uint32_t cutSize);
    // Takes the line just appended (of `bytes`) out again.
    void takeBackLast(size_t bytes);
    // The first `bytes` have reached a file. Returns the lines that ended within them.
    size_t consume(size_t bytes);
    void clear() { consume(size()); }
    // Removes whole lines, oldest first, until the bound's total is at most `target`; a first
    // line whose beginning is already written stays. Returns how many lines went.
    size_t dropOldest(uint64_t target);
    // Lines or remainders of lines held.
    size_t lines() const { return ids_.size() - idsStart_; }
    // Bytes of memory the buffer holds for its lines.
    size_t capacity() const { return bytes_.capacity(); }

    // The first line lost its beginning (`firstLineWritten` bytes) to a write.
    bool startsInsideALine() const { return firstLineWritten_ > 0; }
    uint64_t firstLineWritten() const { return firstLineWritten_; }
    // Journal id of the i-th line held.
    uint64_t lineId(size_t i) const { return ids_[idsStart_ + i]; }

    // A hint that a line is appended soon.
    void prefetchEnd() const { __builtin_prefetch(bytes_.data() + bytes_.size(), 1); }

  private:
    // Drops the written bytes and ids at the front.
    void compact();
    // Written bytes leave from the front by moving start_; the string is compacted once they
    // are the larger part, so cutting a large buffer into many files moves nothing twice.
    std::string bytes_;
    size_t start_ = 0;
    // The same for the ids: a vector whose front moves, so a busy buffer allocates nothing.
    std::vector<uint64_t> ids_;
    size_t idsStart_ = 0;
    uint64_t firstLineWritten_ = 0;
    size_t ordinaryCapacity_ = 0;  // what a busy buffer of this cut size takes
    MemoryBound& bound_;

    size_t endOfLine(size_t from) const;  // offset from data(), past the line end
};
