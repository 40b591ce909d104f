// The journal's segments as they lie on disk, read back: a header and a record are believed
// only once their CRC holds and they belong where they lie, the clean end is told from damage,
// the names parse, and only the server's own regular files are read. (Damage in each field of
// a record, met by a whole recovery: tests/flow/JournalFaults_test.cpp.)
#include "journal/JournalFormat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

using Next = journal::SegmentReader::Next;

const journal::DirectoryIdentity kHere{5, 7, 9};

std::string bytesOf(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}

// A segment header as a writer of `version` lays it down, its CRC made last.
std::string segmentHeader(uint32_t version, uint64_t seq, uint64_t firstId,
                          const journal::DirectoryIdentity& directory = kHere,
                          uint64_t generation = 1) {
    journal::SegmentHeader h{};
    h.magic = journal::kSegmentMagic;
    h.version = version;
    h.generation = generation;
    h.seq = seq;
    h.firstId = firstId;
    if (version >= journal::kVersion) {
        h.directoryBirth = directory.birth;
    } else {
        h.directoryDevice = directory.device;
    }
    h.directoryInode = directory.inode;
    h.crc = journal::segmentCrc(h);
    return bytesOf(&h, sizeof h);
}

// A record of one message from 10.0.0.7 a text, ids from `firstId`. `magic` 0: one a kill cut
// off before its magic was written.
std::string record(uint64_t seq, uint64_t firstId, const std::vector<std::string>& texts,
                   uint32_t magic = journal::kRecordMagic) {
    struct in_addr a {};
    inet_pton(AF_INET, "10.0.0.7", &a);
    MessageBatch batch;
    for (const std::string& t : texts) batch.add(a.s_addr, t.data(), t.size());
    journal::RecordHeader h{};
    h.magic = magic;
    h.seq = seq;
    h.firstId = firstId;
    h.received = 1204718400;
    h.count = static_cast<uint32_t>(batch.size());
    h.textBytes = static_cast<uint32_t>(batch.bytes().size());
    h.crc = journal::recordCrc(h, batch.items(), batch.bytes().data());
    return bytesOf(&h, sizeof h) +
           bytesOf(batch.items(), batch.size() * sizeof(MessageBatch::Item)) + batch.bytes();
}

class JournalFormatTest : public testutil::TempDirTest {
  protected:
    // What a reader of the segment (generation 1, seq `seq`) finds, record by record, up to
    // the first that is not one.
    std::vector<Next> read(const std::string& bytes, uint64_t seq, uint64_t* damageAt = nullptr) {
        const std::string path = dir.file(journal::segmentName(1, seq));
        testutil::writeFile(path, bytes);
        journal::SegmentReader reader(path, 1, seq, kHere);
        std::vector<Next> found;
        MessageBatch batch;
        for (int i = 0; i < 10; ++i) {
            found.push_back(reader.next(batch));
            if (found.back() != Next::Record) break;
        }
        if (damageAt) *damageAt = reader.damageOffset();
        return found;
    }
};

// Segment 1 holds a record of ids 1 and 2; what follows it decides how it ends. Zeros, or the
// file's end, are the clean end; a record a kill left without its magic is the clean end only
// when zeros follow it (its writer cleared them before); anything else is damage at the byte
// after the good record.
TEST_F(JournalFormatTest, TheCleanEndIsToldFromDamage) {
    const std::string first = record(1, 1, {"a 1", "a 2"});
    const std::string next = record(1, 3, {"b 3"});
    const size_t after = sizeof(journal::SegmentHeader) + first.size();
    const struct {
        const char* name;
        uint32_t version;
        uint64_t seq;
        std::string tail;
        std::vector<Next> found;
    } cases[] = {
        {"zeros", 3, 1, std::string(64, '\0'), {Next::Record, Next::End}},
        {"the file's end", 3, 1, "", {Next::Record, Next::End}},
        {"a record without its magic, zeros after",
         3,
         1,
         record(1, 3, {"b 3"}, 0) + std::string(40, '\0'),
         {Next::Record, Next::End}},
        {"a record without its magic, the file's end",
         3,
         1,
         record(1, 3, {"b 3"}, 0),
         {Next::Record, Next::End}},
        {"a record without its magic, a record after",
         3,
         1,
         record(1, 3, {"b 3"}, 0) + record(1, 4, {"b 4"}),
         {Next::Record, Next::Damage}},
        {"the next record",
         3,
         1,
         next + std::string(40, '\0'),
         {Next::Record, Next::Record, Next::End}},
        {"a record of another seq", 3, 1, record(2, 3, {"b 3"}), {Next::Record, Next::Damage}},
        {"a record whose ids skip", 3, 1, record(1, 4, {"b 4"}), {Next::Record, Next::Damage}},
        {"a record of no message", 3, 1, record(1, 3, {}), {Next::Record, Next::Damage}},
        {"a record cut short", 3, 1, next.substr(0, next.size() - 1), {Next::Record, Next::Damage}},
        {"a header cut short", 3, 1, next.substr(0, 20), {Next::Record, Next::Damage}},
        {"foreign bytes", 3, 1, "not a record, nor zeros", {Next::Record, Next::Damage}},
        // Up to version 2 a file used again held its lap before after the last new record.
        {"version 2: a record of the lap before",
         2,
         2,
         record(1, 3, {"b 3"}),
         {Next::Record, Next::End}},
        {"version 3: a record of a lower seq",
         3,
         2,
         record(1, 3, {"b 3"}),
         {Next::Record, Next::Damage}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t damageAt = 0;
        const std::string bytes =
            segmentHeader(c.version, c.seq, 1) + record(c.seq, 1, {"a 1", "a 2"}) + c.tail;
        EXPECT_EQ(read(bytes, c.seq, &damageAt), c.found);
        if (c.found.back() == Next::Damage) {
            EXPECT_EQ(damageAt, after);
        }
    }
}

// A record read back is the batch written: its ids, its second, its senders and texts.
TEST_F(JournalFormatTest, ARecordReadsBackAsTheBatchItHolds) {
    const std::string path = dir.file(journal::segmentName(1, 1));
    testutil::writeFile(path, segmentHeader(3, 1, 5) + record(1, 5, {"first", "", "third"}));
    journal::SegmentReader reader(path, 1, 1, kHere);
    ASSERT_TRUE(reader.headerGood());
    EXPECT_EQ(reader.firstId(), 5u);
    MessageBatch batch;
    ASSERT_EQ(reader.next(batch), Next::Record);
    EXPECT_EQ(batch.firstId, 5u);
    EXPECT_EQ(batch.received, 1204718400);
    ASSERT_EQ(batch.size(), 3u);
    const std::vector<message> messages = batch.toMessages();
    EXPECT_EQ(messages[0].sourceaddress, "10.0.0.7");
    EXPECT_EQ(messages[0].m_message, "first");
    EXPECT_EQ(messages[1].m_message, "");
    EXPECT_EQ(messages[2].m_message, "third");
    EXPECT_EQ(reader.nextId(), 8u);
}

// A header is believed when its CRC holds and it names the generation and seq it is read as,
// in a version this reader knows; naming another output directory, it is foreign (by inode and
// birth since version 3, by device and inode before).
TEST_F(JournalFormatTest, AHeaderIsBelievedOnlyWhereItBelongs) {
    const journal::DirectoryIdentity otherInode{5, 8, 9}, otherBirth{5, 7, 10},
        otherDevice{6, 7, 9};
    std::string badCrc = segmentHeader(3, 1, 1);
    badCrc[offsetof(journal::SegmentHeader, firstId)] ^= 0x01;
    const struct {
        const char* name;
        std::string header;
        bool good, foreign;
    } cases[] = {
        {"its own", segmentHeader(3, 1, 1), true, false},
        {"a byte changed", badCrc, false, false},
        {"another generation", segmentHeader(3, 1, 1, kHere, 2), false, false},
        {"another seq", segmentHeader(3, 2, 1), false, false},
        {"a version not known", segmentHeader(9, 1, 1), false, false},
        {"cut short", segmentHeader(3, 1, 1).substr(0, 63), false, false},
        {"another directory's inode", segmentHeader(3, 1, 1, otherInode), false, true},
        {"another directory's birth", segmentHeader(3, 1, 1, otherBirth), false, true},
        {"version 2, its own", segmentHeader(2, 1, 1), true, false},
        {"version 2, another device", segmentHeader(2, 1, 1, otherDevice), false, true},
        {"version 1, its own", segmentHeader(1, 1, 1), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(journal::segmentName(1, 1));
        testutil::writeFile(path, c.header);
        journal::SegmentReader reader(path, 1, 1, kHere);
        EXPECT_EQ(reader.headerGood(), c.good);
        EXPECT_EQ(reader.foreign(), c.foreign);
        MessageBatch batch;
        EXPECT_EQ(reader.next(batch), c.good ? Next::End : Next::Damage);
    }
}

TEST(JournalNames, SegmentAndRunNamesParseOnlyAsTheyAreMade) {
    EXPECT_EQ(journal::segmentName(12, 3), "0000000000000012-0000000000000003.seg");
    EXPECT_EQ(journal::runName(12), "0000000000000012.run");
    EXPECT_EQ(journal::stateName(12), "0000000000000012.state");
    const struct {
        std::string name;
        bool segment;
        uint64_t generation, seq;
        bool run;
    } cases[] = {
        {journal::segmentName(12, 3), true, 12, 3, false},
        {journal::segmentName(18446744073709551615u / 10000, 1), true,
         18446744073709551615u / 10000, 1, false},
        {journal::runName(7), false, 7, 0, true},
        {"0000000000000012-0000000000000003.seg.tmp", false, 0, 0, false},
        {"000000000000012-0000000000000003.seg", false, 0, 0, false},
        {"0000000000000012_0000000000000003.seg", false, 0, 0, false},
        {"00000000000000x2-0000000000000003.seg", false, 0, 0, false},
        {"0000000000000012-0000000000000003.run", false, 0, 0, false},
        {"000000000000001x.run", false, 0, 0, false},
        {journal::stateName(7), false, 0, 0, false},
        {journal::spareName(12, 1), false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t generation = 0, seq = 0;
        EXPECT_EQ(journal::parseSegmentName(c.name, generation, seq), c.segment);
        if (c.segment) {
            EXPECT_EQ(generation, c.generation);
            EXPECT_EQ(seq, c.seq);
        }
        generation = 0;
        EXPECT_EQ(journal::parseRunName(c.name, generation), c.run);
        if (c.run) {
            EXPECT_EQ(generation, c.generation);
        }
    }
    EXPECT_EQ(journal::spareName(1, 3), "spare.1.3");
    EXPECT_TRUE(journal::isSpareOf("spare.1.3", 1));
    EXPECT_FALSE(journal::isSpareOf("spare.12.3", 1));
    EXPECT_FALSE(journal::isSpareOf("spare.1.3", 12));
}

// In bytes kept aside as damage, the records whose CRC holds are counted, wherever they
// begin; a damaged one is not.
TEST(JournalRecords, CountedInDamagedBytesWhereverTheirCrcHolds) {
    std::string damaged = record(1, 4, {"x"});
    damaged[damaged.size() - 1] ^= 0x01;
    const std::string bytes = "junk" + record(1, 1, {"a", "b"}) + std::string(7, '\0') + damaged +
                              record(1, 9, {"c", "d", "e"}) + "tail";
    const journal::RecordCount found =
        journal::countRecords(bytes.data(), bytes.size(), sizeof(MessageBatch::Item));
    EXPECT_EQ(found.records, 2u);
    EXPECT_EQ(found.messages, 5u);
}

// The journal's files are the server's own regular files: a link, a FIFO, a directory or
// another user's file under one of their names is refused without waiting, with its reason.
TEST_F(JournalFormatTest, OnlyTheServersOwnRegularFilesAreRead) {
    testutil::writeFile(dir.file("own"), "0123456789");
    ASSERT_EQ(symlink(dir.file("own").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
    testutil::writeFile(dir.file("nobodys"), "0123456789");
    ASSERT_EQ(chown(dir.file("nobodys").c_str(), testutil::kNobody, testutil::kNobody), 0);
    const struct {
        const char* name;
        int err;  // 0: read
    } cases[] = {
        {"own", 0},           {"link", ELOOP},    {"fifo", ENXIO},
        {"directory", ENXIO}, {"nobodys", EPERM}, {"missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int fd = journal::openOwned(dir.file(c.name), O_RDONLY);
        EXPECT_EQ(fd < 0 ? errno : 0, c.err);
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking once it is known";
            close(fd);
        }
        std::string bytes;
        EXPECT_EQ(journal::readOwned(dir.file(c.name), 10, bytes), c.err == 0);
    }
    std::string bytes;
    EXPECT_FALSE(journal::readOwned(dir.file("own"), 9, bytes)) << "past the bound";
}

}  // namespace
