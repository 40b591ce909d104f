/*
 * Reads and checks the journal's on-disk files and names: it opens files only when they are
 * regular files of the effective user, takes an output directory's identity, builds and parses
 * segment, run and spare names, and computes the header and record CRCs. SegmentReader's
 * constructor checks a segment header against the expected generation, seq and directory, and only
 * then does next() return anything but Damage. next() moves offset_ and nextId_ past a record only
 * once it is accepted, so damageOffset() stays at the first byte that failed. countRecords scans
 * damaged bytes for records that still check.
 */
#include "journal/JournalFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <vector>

#include "core/Crc32c.h"
#include "core/platform.h"

namespace journal {

int openOwned(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat sb;
    int err = 0;
    if (fstat(fd, &sb) != 0) {
        err = errno;
    } else if (!S_ISREG(sb.st_mode)) {
        err = ENXIO;
    } else if (sb.st_uid != geteuid()) {
        err = EPERM;
    }
    if (err != 0) {
        close(fd);
        // errno is set again after close(), which may overwrite it, so callers see ENXIO, EPERM or
        // fstat's own error.
        errno = err;
        return -1;
    }
    // Non-blocking mode was needed only while opening; it is cleared once the file is known to be
    // regular, so later reads and writes block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readOwned(const std::string& path, size_t most, std::string& bytes) {
    bytes.clear();
    const int fd = openOwned(path, O_RDONLY);
    if (fd < 0) return false;
    const bool read = !platform::readFile(fd, most, bytes);
    // The descriptor is closed whatever the read gave.
    close(fd);
    return read;
}

bool directoryIdentity(const std::string& path, DirectoryIdentity& identity) {
    struct statx sx;
    // Flags of 0 follow a symlink to the directory; the birth time is used only where STATX_BTIME
    // comes back in stx_mask.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return false;
    identity.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    identity.inode = sx.stx_ino;
    // Seconds and nanoseconds fold into one count, e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
    identity.birth =
        (sx.stx_mask & STATX_BTIME)
            ? static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec
            : 0;
    return true;
}

size_t itemBytes(uint32_t version) {
    // Versions 2 and 3 share the 24-byte item and version 1 has the 12-byte one; 0 marks an
    // unknown version, which the segment reader and decodeSettings refuse.
    if (version == kVersion || version == kVersionLapRecords) return sizeof(MessageBatch::Item);
    if (version == kVersionIpv4Items) return sizeof(Ipv4Item);
    return 0;
}

uint32_t recordCrc(const RecordHeader& header, const void* items, const void* texts,
                   size_t itemSize) {
    // The CRC starts at seq, so magic and crc are not covered; this lets a version 3 record whose
    // magic is still 0 check.
    const size_t skip = offsetof(RecordHeader, seq);
    uint32_t crc = crc32c(reinterpret_cast<const char*>(&header) + skip, sizeof header - skip);
    crc = crc32c(items, header.count * itemSize, crc);
    return crc32c(texts, header.textBytes, crc);
}

uint32_t segmentCrc(const SegmentHeader& header) {
    // This covers the 56 bytes from magic through directoryBirth.
    return crc32c(&header, offsetof(SegmentHeader, crc));
}

std::string segmentName(uint64_t generation, uint64_t seq) {
    char name[64];
    // Fixed width: generation 7, seq 12 gives the 37-character
    // "0000000000000007-0000000000000012.seg" that parseSegmentName expects.
    std::snprintf(name, sizeof name, "%016" PRIu64 "-%016" PRIu64 ".seg", generation, seq);
    return name;
}

std::string stateName(uint64_t generation) {
    char name[48];
    std::snprintf(name, sizeof name, "%016" PRIu64 ".state", generation);
    return name;
}

std::string runName(uint64_t generation) {
    char name[48];
    std::snprintf(name, sizeof name, "%016" PRIu64 ".run", generation);
    return name;
}

std::string spareName(uint64_t generation, uint64_t n) {
    return "spare." + std::to_string(generation) + "." + std::to_string(n);
}

bool isSpareOf(const std::string& name, uint64_t generation) {
    // The trailing dot keeps generation 1 from matching "spare.12.3".
    const std::string prefix = "spare." + std::to_string(generation) + ".";
    return name.compare(0, prefix.size(), prefix) == 0;
}

namespace {
// Sixteen decimal digits at `at`.
bool digits16(const std::string& name, size_t at, uint64_t& value) {
    // Sixteen digits reach at most 9999999999999999, so the value cannot overflow 64 bits.
    if (name.size() < at + 16) return false;
    value = 0;
    for (size_t i = at; i < at + 16; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return true;
}
}  // namespace

bool parseSegmentName(const std::string& name, uint64_t& generation, uint64_t& seq) {
    // 16 digits, '-', 16 digits and ".seg" make 37 characters; the size test comes first so the
    // compare and digit reads stay in range.
    return name.size() == 37 && name[16] == '-' && name.compare(33, 4, ".seg") == 0 &&
           digits16(name, 0, generation) && digits16(name, 17, seq);
}

bool parseRunName(const std::string& name, uint64_t& generation) {
    return name.size() == 20 && name.compare(16, 4, ".run") == 0 && digits16(name, 0, generation);
}

SegmentReader::SegmentReader(const std::string& path, uint64_t generation, uint64_t seq,
                             const DirectoryIdentity& directory)
    : seq_(seq) {
    const int fd = openOwned(path, O_RDONLY);
    // On every early return headerGood_ stays false, so next() reports Damage.
    if (fd < 0) return;
    file_ = fdopen(fd, "rb");
    if (!file_) {
        // fdopen failed, so the descriptor is still ours to close.
        close(fd);
        return;
    }
    struct stat sb;
    if (fstat(fileno(file_), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
    fileSize_ = static_cast<uint64_t>(sb.st_size);
    if (std::fread(&header_, sizeof header_, 1, file_) != 1) return;
    version_ = header_.version;
    itemSize_ = itemBytes(version_);
    if (header_.magic != kSegmentMagic || itemSize_ == 0 || header_.crc != segmentCrc(header_) ||
        header_.generation != generation || header_.seq != seq)
        return;
    // Version 3 compares inode and birth time; older versions compare device and inode.
    const bool ours = version_ >= kVersion ? header_.directoryInode == directory.inode &&
                                                 header_.directoryBirth == directory.birth
                                           : header_.directoryDevice == directory.device &&
                                                 header_.directoryInode == directory.inode;
    if (!ours) {
        // foreign_ separates a header of another directory from one that is simply damaged.
        foreign_ = true;
        return;
    }
    headerGood_ = true;
    offset_ = sizeof header_;
    nextId_ = header_.firstId;
}

SegmentReader::~SegmentReader() {
    if (file_) std::fclose(file_);
}

namespace {
bool allZero(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    for (size_t i = 0; i < length; ++i)
        if (p[i] != 0) return false;
    return true;
}
}  // namespace

SegmentReader::Next SegmentReader::next(MessageBatch& batch) {
    if (!headerGood_) return Next::Damage;
    if (offset_ == fileSize_) return Next::End;
    RecordHeader header;
    const size_t got = std::fread(&header, 1, sizeof header, file_);
    // Zeros: the part of the segment never written.
    if (allZero(&header, got)) return Next::End;
    if (got < sizeof header) return Next::Damage;
    // No magic: the record a kill cut short before its magic (it was never handed on), when
    // the rest of it checks; anything else is damage.
    const bool unpublished = header.magic == 0 && version_ >= kVersion;
    if (header.magic != kRecordMagic && !unpublished) return Next::Damage;
    // A record of the lap before, in a segment file used again: the clean end (version 2).
    if (version_ == kVersionLapRecords && header.seq < seq_) return Next::End;
    // The lengths are bounded before the CRC can be had; every other field after it.
    const uint64_t itemBytes = uint64_t{header.count} * itemSize_;
    const uint64_t payload = itemBytes + header.textBytes;
    // Both bounds are checked before the allocation, so a corrupt count can neither make it huge
    // nor read past the file.
    if (payload > kMostRecordBytes || offset_ + sizeof header + payload > fileSize_)
        return Next::Damage;
    std::vector<char> bytes(static_cast<size_t>(payload));
    if (std::fread(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return Next::Damage;
    const char* items = bytes.data();
    const char* texts = bytes.data() + itemBytes;
    if (recordCrc(header, items, texts, itemSize_) != header.crc) return Next::Damage;
    // These fields are trusted only after the CRC holds; an empty record is damage.
    if (header.seq != seq_ || header.firstId != nextId_ || header.count == 0) return Next::Damage;
    if (unpublished) {
        // Its writer had cleared the place after it: a record that follows means the magic of
        // a published one was lost.
        RecordHeader after;
        // offset_ is not advanced, so a damaged result points at the record with no magic.
        const size_t more = std::fread(&after, 1, sizeof after, file_);
        return allZero(&after, more) ? Next::End : Next::Damage;
    }
    std::vector<MessageBatch::Item> itemArray(header.count);
    // Items of 24 bytes are copied as they are; version 1 items are widened one by one.
    if (itemSize_ == sizeof(MessageBatch::Item)) {
        std::memcpy(itemArray.data(), items, static_cast<size_t>(itemBytes));
    } else {
        for (uint32_t i = 0; i < header.count; ++i) {
            Ipv4Item old;
            std::memcpy(&old, items + i * sizeof old, sizeof old);
            itemArray[i] = MessageBatch::Item{ipv4Address(old.address), old.offset, old.length};
        }
    }
    if (!batch.assign(itemArray.data(), itemArray.size(), texts, header.textBytes))
        return Next::Damage;
    batch.received = static_cast<time_t>(header.received);
    batch.firstId = header.firstId;
    // Advanced only after assign succeeds, so a refused batch leaves damageOffset() at its start.
    nextId_ += header.count;
    offset_ += sizeof header + payload;
    return Next::Record;
}

RecordCount countRecords(const char* bytes, size_t length, size_t itemSize) {
    RecordCount found;
    size_t at = 0;
    // Each position that does not begin a checking record moves on by one byte, so records are
    // found at any alignment; a good one is skipped whole.
    while (at + sizeof(RecordHeader) <= length) {
        RecordHeader header;
        std::memcpy(&header, bytes + at, sizeof header);
        const uint64_t payload = uint64_t{header.count} * itemSize + header.textBytes;
        // A record with magic 0 (unpublished) is not counted here.
        if (header.magic == kRecordMagic && header.count > 0 && payload <= kMostRecordBytes &&
            at + sizeof header + payload <= length &&
            recordCrc(header, bytes + at + sizeof header,
                      bytes + at + sizeof header + header.count * itemSize,
                      itemSize) == header.crc) {
            ++found.records;
            found.messages += header.count;
            at += sizeof header + static_cast<size_t>(payload);
        } else {
            ++at;
        }
    }
    return found;
}

}  // namespace journal
