// The journal's segments of one generation, as a ring: the current segment mapped whole for
// the record write, the ones before it until the horizon passes them, and spare files made
// ready to become the next. Files below <output directory>/.journal/ (see JournalFormat.h).
//
// One writer (the producers take turns) makes and retires segments; the syncer only takes
// descriptors to sync, under the ring's lock, which is never held across an fdatasync: a new
// segment on the receiver's thread waits for no disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "journal/JournalFormat.h"

class SegmentRing {
  public:
    // A segment is a file of this size, its blocks reserved when it is made (a full disk is
    // then an error when the segment is made, never a fault while it is written), and mapped
    // whole while it is current: a record is two copies into the page cache, no system call.
    // Its file is used again once the horizon has passed it (two are kept in reserve), so the
    // page cache keeps its pages.
    //   Written with a system call per batch, the journal cost more than the rest of the
    //   server put together at 400,000 messages a second (+0.64 us a message against 1.21 us).
    static constexpr uint64_t kSegmentBytes = 32ull << 20;
    static constexpr size_t kSpareSegments = 2;

    // The ring of generation `generation` in the journal directory `directory` (ending in
    // "/"); its segments name `owner` as their output directory. No segment yet.
    SegmentRing(const std::string& directory, uint64_t generation,
                const journal::DirectoryIdentity& owner);
    ~SegmentRing();
    SegmentRing(const SegmentRing&) = delete;
    SegmentRing& operator=(const SegmentRing&) = delete;

    // Segments left behind by next() go to the syncer (takeForSync) instead of being closed at
    // once. Set before the syncer starts.
    void keepLeftForSync() { keepLeft_ = true; }

    // Retires what the horizon has passed, then makes the next segment current, its first
    // record the one of id `firstId`. On failure (the error says why) the current segment
    // stays current and the series as it was; a later call may succeed.
    std::error_code next(uint64_t firstId, uint64_t horizon);
    // Where the next segment goes: after a failed next(), the one it could not make.
    std::string nextPath() const;
    // The segments wholly below `horizon` (every message before it is in its files) leave the
    // series: kept as spares, up to kSpareSegments, or removed.
    void retire(uint64_t horizon);

    // ---- The current segment, for the record write (valid once next() has succeeded) ----
    uint64_t seq() const { return segments_.back().seq; }
    // Where the next record goes, and the bytes left from there.
    char* place() const { return map_ + offset_; }
    uint64_t offset() const { return offset_; }
    uint64_t room() const { return kSegmentBytes - offset_; }
    // No record in it yet.
    bool fresh() const { return offset_ == sizeof(journal::SegmentHeader); }
    void advance(uint64_t bytes) { offset_ += bytes; }
    // A record went past the mapping by write() (larger than a segment): the next one begins
    // a new segment.
    void fill() { offset_ = kSegmentBytes; }
    int fd() const { return fd_; }

    // ---- For the syncer ----
    // Hands over the descriptors to sync now, each the syncer's to close: the segments left
    // behind since the last call, and a copy of the current one. False when the current one
    // could not be copied (it is then not synced this time).
    bool takeForSync(std::vector<int>& fds);
    // Closes what was left for a syncer that has stopped.
    void closeLeft();

  private:
    struct Segment {
        uint64_t seq;
        uint64_t firstId;
    };
    std::string segmentPath(uint64_t seq) const;
    std::string newSpareName();
    uint64_t nextSeq() const { return segments_.empty() ? 1 : segments_.back().seq + 1; }

    const std::string directory_;
    const uint64_t generation_;
    const journal::DirectoryIdentity owner_;
    bool keepLeft_ = false;

    // The writer's alone.
    std::deque<Segment> segments_;  // in order; the last is current
    std::deque<std::string> spares_;
    uint64_t sparesMade_ = 0;
    char* map_ = nullptr;  // the current segment, mapped whole
    uint64_t offset_ = 0;

    // The writer changes these under the lock; the syncer reads them under it.
    std::mutex mutex_;
    int fd_ = -1;  // the current segment
    std::vector<int> left_;
};
