// The journal's files, as they lie on disk below the output directory:
//
//   .journal/<generation>-<seq>.seg   segments: a header, then one record per batch
//   .journal/<generation>.run         the settings of the run (JournalState.h)
//   .journal/<generation>.state       one slot per rotator (JournalState.h)
//   .journal/spare.<generation>.<n>   a segment file made ready, or kept to be used again
//   .journal/damaged.<name>[.<n>]     what recovery could not read, kept aside
//
// A generation is one run of the server. Every message gets an id, counting up from 1
// within its generation, and a record holds a batch's messages with consecutive ids:
//
//   record: RecordHeader, count items {address, offset, length}, then the texts
//
// Items hold the 16-byte address of either family (24 bytes an item); version 1, written
// before IPv6 came, held a 4-byte IPv4 address (12 bytes). Recovery reads every version, so
// that a run cut off before an upgrade is still written after it.
//
// A record is good when its CRC-32C holds, and then its magic, its segment's seq and its first
// id (the one after the previous record's last); no field is believed before the CRC. Since
// version 3 the place of the next record's header is zeros before a record is published (its
// magic written last), so what follows the last good record is the clean end of the segment
// only when it is zeros; anything else there is damage (a tear, foreign bytes, a flipped bit).
//   A kill between a record's texts and its magic leaves 40 zero bytes where the header goes:
//   the clean end. A zeroed byte in the seq of record 5 of 9: damage at record 5, reported.
// Up to version 2 a segment file used again held the records of its lap before after the
// last good one, and a record of a lower seq was read as the clean end.
//
// A segment names the output directory it belongs to by what a reboot, a remount or another
// device number keeps: the directory's inode and its birth time (0 where the file system does
// not tell it). A journal copied in from another directory is foreign and never replayed.
// Up to version 2 the device number stood in for the birth time.
//
// Segments are of any size (the journal picks it for its file system): a reader goes by the
// file's size. When the journal could not write for a while (a full disk) and then could
// again, the ids go on across the stretch it did not record, and the first segment after it
// names where that stretch began: recovery reads on across it, where a gap in the ids that no
// header names is damage.
//   segment 3 ends at id 5000, segment 4 begins at 9000 naming 5000: read on; segment 4
//   beginning at 9000 naming nothing: the series ends at segment 3, 4 is kept aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/MessageBatch.h"

namespace journal {

constexpr uint32_t kSegmentMagic = 0x4753424a;  // "JBSG"
constexpr uint32_t kRecordMagic = 0x4352424a;   // "JBRC"
constexpr uint32_t kSlotMagic = 0x5453424a;     // "JBST"
constexpr uint32_t kRunMagic = 0x4e52424a;      // "JBRN"
constexpr uint32_t kStateMagic = 0x4853424a;    // "JBSH"
constexpr uint32_t kVersion = 3;
constexpr uint32_t kVersionLapRecords = 2;
constexpr uint32_t kVersionIpv4Items = 1;
// A batch larger than this is no batch of ours.
constexpr uint32_t kMostRecordBytes = 64u << 20;

struct SegmentHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t generation;
    uint64_t seq;
    uint64_t firstId;  // of its first record
    union {
        uint64_t directoryDevice;  // up to version 2
        // Since version 3: 0, or, in the first segment after the journal could not write for a
        // while, the first id it did not record (the messages from there to firstId).
        uint64_t unrecordedFrom;
    };
    uint64_t directoryInode;  // of the output directory that holds the journal
    uint64_t directoryBirth;  // since version 3: its birth time in ns, 0 when not known
    uint32_t crc;             // of the bytes before it
    uint32_t unused2;
};
static_assert(sizeof(SegmentHeader) == 64, "segment header layout");

struct RecordHeader {
    uint32_t magic;
    uint32_t crc;  // of the header after this field, the items and the texts
    uint64_t seq;  // of the segment it was written into
    uint64_t firstId;
    int64_t received;
    uint32_t count;
    uint32_t textBytes;
};
static_assert(sizeof(RecordHeader) == 40, "record header layout");
static_assert(sizeof(MessageBatch::Item) == 24, "item layout");
static_assert(offsetof(MessageBatch::Item, offset) == 16, "item layout");
// An item of version 1.
struct Ipv4Item {
    uint32_t address;  // network byte order
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(Ipv4Item) == 12, "version 1 item layout");
// The size of one item in a record of this version; 0 for a version not known.
size_t itemBytes(uint32_t version);

// `itemSize`: the record's item size (the version's).
uint32_t recordCrc(const RecordHeader& header, const void* items, const void* texts,
                   size_t itemSize = sizeof(MessageBatch::Item));
uint32_t segmentCrc(const SegmentHeader& header);

// The journal's files are the server's own: opened without following a link and without
// waiting (a FIFO planted under their name would block), and only when they are regular files
// of the server's user. -1 with errno set otherwise (ELOOP, ENXIO, EPERM...).
int openOwned(const std::string& path, int flags);
// The whole of such a file, at most `most` bytes; false when it cannot be read.
bool readOwned(const std::string& path, size_t most, std::string& bytes);
// The identity of an output directory, as segments carry it.
struct DirectoryIdentity {
    uint64_t device = 0;  // what segments up to version 2 went by
    uint64_t inode = 0;
    uint64_t birth = 0;  // ns since the epoch; 0 where the file system does not tell
};
bool directoryIdentity(const std::string& path, DirectoryIdentity& identity);

std::string segmentName(uint64_t generation, uint64_t seq);  // "<gen>-<seq>.seg"
std::string stateName(uint64_t generation);                  // "<gen>.state"
std::string runName(uint64_t generation);                    // "<gen>.run"
// "spare.<gen>.<n>", the generation and n in plain decimal; whether a name is one of those.
std::string spareName(uint64_t generation, uint64_t n);
bool isSpareOf(const std::string& name, uint64_t generation);
// The generation and seq of a segment's file name; false for another name.
bool parseSegmentName(const std::string& name, uint64_t& generation, uint64_t& seq);
bool parseRunName(const std::string& name, uint64_t& generation);

// The good records (their CRC holds) found in bytes that are not read as a series: what a
// damaged region held, as far as it can be told. `itemSize`: the segment's (its version's).
struct RecordCount {
    uint64_t records = 0;
    uint64_t messages = 0;
};
RecordCount countRecords(const char* bytes, size_t length, size_t itemSize);

// Reads one segment file record by record.
class SegmentReader {
  public:
    enum class Next { Record, End, Damage };

    SegmentReader(const std::string& path, uint64_t generation, uint64_t seq,
                  const DirectoryIdentity& directory);
    ~SegmentReader();
    SegmentReader(const SegmentReader&) = delete;
    SegmentReader& operator=(const SegmentReader&) = delete;

    // The header could be read and belongs to this generation, seq and directory.
    bool headerGood() const { return headerGood_; }
    uint64_t firstId() const { return header_.firstId; }
    // The segment follows a stretch the journal did not record, from this id to firstId(); 0:
    // it follows the segment before it without one.
    uint64_t unrecordedFrom() const { return version_ >= kVersion ? header_.unrecordedFrom : 0; }
    // Damage in the header itself: the output directory it names is another one.
    bool foreign() const { return foreign_; }

    // Reads the next record into `batch` (its received time and first id set). End: the
    // clean end of the segment. Damage: the bytes from damageOffset() on are not a record.
    Next next(MessageBatch& batch);
    uint64_t damageOffset() const { return offset_; }
    uint64_t fileSize() const { return fileSize_; }
    uint64_t nextId() const { return nextId_; }
    // The size of the segment's items (of its version); 24 when its header cannot be read.
    size_t itemSize() const { return itemSize_ ? itemSize_ : sizeof(MessageBatch::Item); }

  private:
    std::FILE* file_ = nullptr;
    SegmentHeader header_{};
    bool headerGood_ = false;
    bool foreign_ = false;
    uint64_t seq_;
    uint32_t version_ = 0;
    size_t itemSize_ = 0;  // of the segment's version
    uint64_t offset_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t nextId_ = 0;
};

}  // namespace journal
