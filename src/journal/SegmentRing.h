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
    // A segment is a file of `Shape::segmentBytes`, its blocks reserved when it is made (a full
    // disk is then an error when the segment is made, never a fault while it is written), and
    // mapped whole while it is current: a record is two copies into the page cache, no system
    // call. Its file is used again once the horizon has passed it (kept as a spare), so the
    // page cache keeps its pages.
    //   Written with a system call per batch, the journal cost more than the rest of the
    //   server put together at 400,000 messages a second (+0.64 us a message against 1.21 us).
    // A reader takes a segment's size from its file, so segments of every size read alike.
    static constexpr uint64_t kSegmentBytes = 32ull << 20;
    static constexpr size_t kSpareSegments = 2;

    // How large the segments are and how many spares the ring keeps. `ahead`: spares made
    // ready before they are needed, so that log files that fill the file system leave the
    // journal that much room (a spare's blocks are reserved).
    struct Shape {
        uint64_t segmentBytes = kSegmentBytes;
        size_t keep = kSpareSegments;  // spares kept of the segments retired, at the most
        size_t ahead = 0;              // spares made before they are needed
        // The series is long (the journal short of room) past this many segments; 0: never.
        size_t longSeries = 0;
    };
    // The shape for a journal on a file system of `bytes`: segments of a 64th of it (a power of
    // two from 1 MiB to 32 MiB), a sixteenth of it made ready ahead (2 to 4 spares), and a
    // series is long once it holds a quarter of it (the log files need the rest).
    //   64 MB: segments of 1 MiB, 4 ahead, long past 16; 16 MB: 1 MiB, 2 ahead, long past 4;
    //   100 GB: 32 MiB, 4 ahead, long past 800.
    static Shape shapeFor(uint64_t fileSystemBytes);

    // The ring of generation `generation` in the journal directory `directory` (ending in
    // "/"); its segments name `owner` as their output directory. No segment yet.
    SegmentRing(const std::string& directory, uint64_t generation,
                const journal::DirectoryIdentity& owner, const Shape& shape);
    // Of the default shape: 32 MiB segments, two spares kept, none made ahead.
    SegmentRing(const std::string& directory, uint64_t generation,
                const journal::DirectoryIdentity& owner);
    ~SegmentRing();
    SegmentRing(const SegmentRing&) = delete;
    SegmentRing& operator=(const SegmentRing&) = delete;

    const Shape& shape() const { return shape_; }

    // Segments left behind by next() go to the syncer (takeForSync) instead of being closed at
    // once. Set before the syncer starts.
    void keepLeftForSync() { keepLeft_ = true; }

    // Retires what the horizon has passed, then makes the next segment current, its first
    // record the one of id `firstId` (`unrecordedFrom`: the messages from that id to firstId
    // were not recorded, its header says so; 0: none), and makes spares ready up to the
    // shape's number, as far as the disk has room. On failure (the error says why) the current
    // segment stays current and the series as it was; a later call may succeed.
    std::error_code next(uint64_t firstId, uint64_t horizon, uint64_t unrecordedFrom = 0);
    // Segments in the series (the current one among them), and spares ready.
    size_t seriesLength() const { return segments_.size(); }
    size_t sparesReady() const { return spares_.size(); }
    // The first id of the segment `back` places before the current one (0: the current).
    uint64_t firstIdBack(size_t back) const {
        return segments_[segments_.size() - 1 - back].firstId;
    }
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
    uint64_t room() const { return shape_.segmentBytes - offset_; }
    // No record in it yet.
    bool fresh() const { return offset_ == sizeof(journal::SegmentHeader); }
    void advance(uint64_t bytes) { offset_ += bytes; }
    // A record went past the mapping by write() (larger than a segment): the next one begins
    // a new segment.
    void fill() { offset_ = shape_.segmentBytes; }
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
    // A new spare file with its blocks reserved; "" when the disk has no room for it.
    std::string makeSpare();
    uint64_t nextSeq() const { return segments_.empty() ? 1 : segments_.back().seq + 1; }

    const std::string directory_;
    const uint64_t generation_;
    const journal::DirectoryIdentity owner_;
    const Shape shape_;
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
