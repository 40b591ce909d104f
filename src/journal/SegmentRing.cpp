#include "journal/SegmentRing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform.h"

namespace {

std::error_code errnoOrIo() {
    return platform::errnoCode(errno ? errno : EIO);
}

// The segment's blocks, reserved in a file that has fewer (a new one; a spare has them).
std::error_code reserve(int fd) {
    struct stat sb;
    if (fstat(fd, &sb) != 0) return errnoOrIo();
    if (static_cast<uint64_t>(sb.st_size) >= SegmentRing::kSegmentBytes) return {};
    if (const int err = posix_fallocate(fd, 0, static_cast<off_t>(SegmentRing::kSegmentBytes)))
        return platform::errnoCode(err);
    return {};
}

}  // namespace

SegmentRing::SegmentRing(const std::string& directory, uint64_t generation,
                         const journal::DirectoryIdentity& owner)
    : directory_(directory), generation_(generation), owner_(owner) {}

SegmentRing::~SegmentRing() {
    closeLeft();
    if (map_) munmap(map_, kSegmentBytes);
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
        if (spares_.size() < kSpareSegments) {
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
std::error_code SegmentRing::next(uint64_t firstId, uint64_t horizon) {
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
    std::error_code error = reserve(fd);
    if (!error) {
        map =
            mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) error = errnoOrIo();
    }
    if (!error) {
        journal::SegmentHeader header{};
        header.magic = journal::kSegmentMagic;
        header.version = journal::kVersion;
        header.generation = generation_;
        header.seq = seq;
        header.firstId = firstId;
        header.directoryInode = owner_.inode;
        header.directoryBirth = owner_.birth;
        header.crc = journal::segmentCrc(header);
        std::memcpy(map, &header, sizeof header);
        // The first record's place is zeros (see JournalFormat.h), whatever a spare held.
        std::memset(static_cast<char*>(map) + sizeof header, 0, sizeof(journal::RecordHeader));
        if (rename(source.c_str(), segmentPath(seq).c_str()) != 0) error = errnoOrIo();
    }
    if (error) {
        if (map != MAP_FAILED) munmap(map, kSegmentBytes);
        close(fd);
        unlink(source.c_str());
        return error;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_) munmap(map_, kSegmentBytes);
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
