#include "journal/SegmentRing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform.h"

namespace {

std::error_code errnoOrIo() {
    return platform::errnoCode(errno ? errno : EIO);
}

// The segment's blocks, reserved in a file that has fewer (a new one, or a spare of a smaller
// segment size); a file that has more is cut to the size.
std::error_code reserve(int fd, uint64_t bytes) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) return errnoOrIo();
    if (static_cast<uint64_t>(sb.st_size) > bytes && ftruncate(fd, static_cast<off_t>(bytes)) != 0)
        return errnoOrIo();
    if (static_cast<uint64_t>(sb.st_size) >= bytes) return {};
    if (const int err = posix_fallocate(fd, 0, static_cast<off_t>(bytes)))
        return platform::errnoCode(err);
    return {};
}

// The largest power of two that is at most `value` (at least 1).
uint64_t powerOfTwoBelow(uint64_t value) {
    uint64_t p = 1;
    while (p <= value / 2) p *= 2;
    return p;
}

}  // namespace

SegmentRing::Shape SegmentRing::shapeFor(uint64_t fileSystemBytes) {
    Shape shape;
    shape.segmentBytes = std::min<uint64_t>(
        std::max<uint64_t>(powerOfTwoBelow(fileSystemBytes / 64), 1ull << 20), kSegmentBytes);
    shape.ahead = static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(fileSystemBytes / 16 / shape.segmentBytes, 2), 4));
    shape.keep = std::max(shape.ahead, kSpareSegments);
    shape.longSeries =
        static_cast<size_t>(std::max<uint64_t>(fileSystemBytes / 4 / shape.segmentBytes, 2));
    return shape;
}

SegmentRing::SegmentRing(const std::string& directory, uint64_t generation,
                         const journal::DirectoryIdentity& owner, const Shape& shape)
    : directory_(directory), generation_(generation), owner_(owner), shape_(shape) {}

SegmentRing::SegmentRing(const std::string& directory, uint64_t generation,
                         const journal::DirectoryIdentity& owner)
    : SegmentRing(directory, generation, owner, Shape()) {}

SegmentRing::~SegmentRing() {
    closeLeft();
    if (map_) munmap(map_, shape_.segmentBytes);
    if (fd_ >= 0) close(fd_);
}

std::string SegmentRing::segmentPath(uint64_t seq) const {
    return directory_ + journal::segmentName(generation_, seq);
}

std::string SegmentRing::nextPath() const {
    return segmentPath(nextSeq());
}

std::string SegmentRing::newSpareName() {
    return directory_ + journal::spareName(generation_, ++sparesMade_);
}

void SegmentRing::retire(uint64_t horizon) {
    while (segments_.size() >= 2 && segments_[1].firstId <= horizon) {
        const std::string name = segmentPath(segments_[0].seq);
        segments_.pop_front();
        if (spares_.size() < shape_.keep) {
            // Renamed out of the series at once: recovery reads only what holds lines.
            const std::string spare = newSpareName();
            if (rename(name.c_str(), spare.c_str()) == 0) {
                spares_.push_back(spare);
                continue;
            }
        }
        unlink(name.c_str());
    }
}

// The segment is made ready under a name of its own (a spare, or a new file) and renamed into
// the series only then: a kill in between leaves a spare, never a segment whose header is
// another's or missing, which recovery would have to call damage.
std::string SegmentRing::makeSpare() {
    const std::string name = newSpareName();
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "";
    const bool ready = !reserve(fd, shape_.segmentBytes);
    close(fd);
    if (!ready) {
        unlink(name.c_str());
        return "";
    }
    return name;
}

std::error_code SegmentRing::next(uint64_t firstId, uint64_t horizon, uint64_t unrecordedFrom) {
    retire(horizon);
    const uint64_t seq = nextSeq();
    std::string source;
    int fd = -1;
    if (!spares_.empty()) {
        source = spares_.front();
        spares_.pop_front();
        fd = journal::openOwned(source, O_RDWR);
    }
    if (fd < 0) {
        source = newSpareName();
        fd = open(source.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return errnoOrIo();
    }
    void* map = MAP_FAILED;
    const uint64_t bytes = shape_.segmentBytes;
    std::error_code error = reserve(fd, bytes);
    if (!error) {
        map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) error = errnoOrIo();
    }
    if (!error) {
        journal::SegmentHeader header{};
        header.magic = journal::kSegmentMagic;
        header.version = journal::kVersion;
        header.generation = generation_;
        header.seq = seq;
        header.firstId = firstId;
        header.unrecordedFrom = unrecordedFrom;
        header.directoryInode = owner_.inode;
        header.directoryBirth = owner_.birth;
        header.crc = journal::segmentCrc(header);
        std::memcpy(map, &header, sizeof header);
        // The first record's place is zeros (see JournalFormat.h), whatever a spare held.
        std::memset(static_cast<char*>(map) + sizeof header, 0, sizeof(journal::RecordHeader));
        if (rename(source.c_str(), segmentPath(seq).c_str()) != 0) error = errnoOrIo();
    }
    if (error) {
        if (map != MAP_FAILED) munmap(map, bytes);
        close(fd);
        unlink(source.c_str());
        return error;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_) munmap(map_, bytes);
        if (fd_ >= 0) {
            if (keepLeft_) {
                left_.push_back(fd_);
            } else {
                close(fd_);
            }
        }
        fd_ = fd;
        map_ = static_cast<char*>(map);
    }
    segments_.push_back({seq, firstId});
    offset_ = sizeof(journal::SegmentHeader);
    // Spares made ready while the disk has room: when log files fill it, the journal still has
    // these. All of them with the first segment, then one for the one each segment takes.
    while (spares_.size() < shape_.ahead) {
        const std::string spare = makeSpare();
        if (spare.empty()) break;
        spares_.push_back(spare);
    }
    return {};
}

bool SegmentRing::takeForSync(std::vector<int>& fds) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds.insert(fds.end(), left_.begin(), left_.end());
    left_.clear();
    if (fd_ < 0) return true;
    const int current = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return false;
    fds.push_back(current);
    return true;
}

void SegmentRing::closeLeft() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : left_) close(fd);
    left_.clear();
}
