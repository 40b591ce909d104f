// The journal's segments as a ring: what the horizon passes leaves the series, kept as a spare
// (two at most) that comes back as a later segment with a header of its own; a segment that
// cannot be made leaves the current one current; the syncer gets the segments left behind.
// (The horizon the disk holds, with a real syncer: tests/journal/Journal_test.cpp.)
#include "journal/SegmentRing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

class SegmentRingTest : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(journalDir().c_str(), 0700), 0);
        ASSERT_TRUE(journal::directoryIdentity(dir.path(), here));
    }
    std::string journalDir() const { return dir.file("journal/"); }
    std::string segment(uint64_t seq) const { return journalDir() + journal::segmentName(1, seq); }
    static ino_t inodeOf(const std::string& path) {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
    }
    journal::DirectoryIdentity here;
};

// Segments of first ids 1, 100, 200 and 300; the next one made behind horizon 300 retires the
// first three: two kept as spares, the third removed. The next segment is the first one's file
// again, its records of before out of sight behind a header of its own.
TEST_F(SegmentRingTest, WhatTheHorizonPassesComesBackAsALaterSegment) {
    SegmentRing ring(journalDir(), 1, here);
    ASSERT_FALSE(ring.next(1, 0));
    std::memset(ring.place(), 'r', 1000);  // records, as far as a reader can tell
    ring.advance(1000);
    const ino_t first = inodeOf(segment(1));
    for (uint64_t id : {100, 200, 300}) ASSERT_FALSE(ring.next(id, 0));
    EXPECT_EQ(testutil::listNames(journalDir()).size(), 4u) << "nothing behind horizon 0 goes";

    ASSERT_FALSE(ring.next(400, 300));
    EXPECT_EQ(testutil::listNames(journalDir()),
              (std::vector<std::string>{journal::segmentName(1, 4), journal::segmentName(1, 5),
                                        journal::spareName(1, 6)}));
    EXPECT_EQ(inodeOf(segment(5)), first) << "the first segment's file used again";
    EXPECT_EQ(ring.seq(), 5u);
    EXPECT_TRUE(ring.fresh());
    EXPECT_EQ(ring.nextPath(), segment(6));

    journal::SegmentReader reader(segment(5), 1, 5, here);
    ASSERT_TRUE(reader.headerGood());
    EXPECT_EQ(reader.firstId(), 400u);
    MessageBatch batch;
    EXPECT_EQ(reader.next(batch), journal::SegmentReader::Next::End);
}

// The journal's directory gone: the next segment cannot be made, the current one stays
// current and writable, and once the directory is back the next one is made.
TEST_F(SegmentRingTest, ASegmentThatCannotBeMadeLeavesTheCurrentOneCurrent) {
    SegmentRing ring(journalDir(), 1, here);
    ASSERT_FALSE(ring.next(1, 0));
    const std::string away = dir.file("away");
    ASSERT_EQ(rename(journalDir().c_str(), away.c_str()), 0);
    EXPECT_EQ(ring.next(50, 0), platform::errnoCode(ENOENT));
    EXPECT_EQ(ring.seq(), 1u);
    EXPECT_EQ(ring.nextPath(), segment(2));
    std::memset(ring.place(), 'r', 10);
    ring.advance(10);
    ASSERT_EQ(rename(away.c_str(), journalDir().c_str()), 0);
    ASSERT_FALSE(ring.next(50, 0));
    EXPECT_EQ(ring.seq(), 2u);
    EXPECT_EQ(testutil::readFile(segment(1)).substr(sizeof(journal::SegmentHeader), 10),
              std::string(10, 'r'));
}

// A segment left behind is synced once more by the syncer, which closes it; without a syncer
// it is closed at once. The current one is handed over as a copy, every time.
TEST_F(SegmentRingTest, SegmentsLeftBehindGoToTheSyncerWhenThereIsOne) {
    for (const bool syncer : {false, true}) {
        SCOPED_TRACE(syncer ? "a syncer" : "no syncer");
        testutil::removeTree(journalDir());
        ASSERT_EQ(mkdir(journalDir().c_str(), 0700), 0);
        SegmentRing ring(journalDir(), 1, here);
        if (syncer) ring.keepLeftForSync();
        for (uint64_t id : {1, 100, 200}) ASSERT_FALSE(ring.next(id, 0));
        std::vector<int> fds;
        EXPECT_TRUE(ring.takeForSync(fds));
        std::vector<ino_t> inodes;
        for (int fd : fds) {
            struct stat sb;
            inodes.push_back(fstat(fd, &sb) == 0 ? sb.st_ino : 0);
            close(fd);
        }
        std::vector<ino_t> expected;
        if (syncer) expected = {inodeOf(segment(1)), inodeOf(segment(2))};
        expected.push_back(inodeOf(segment(3)));
        EXPECT_EQ(inodes, expected);
        fds.clear();
        EXPECT_TRUE(ring.takeForSync(fds));
        EXPECT_EQ(fds.size(), 1u) << "each left segment is handed over once";
        for (int fd : fds) close(fd);
    }
}

// Segments of a 64th of the file system (1 MiB to 32 MiB, a power of two), a sixteenth of it
// made ready ahead (2 to 4 spares): a 64 MB file system cannot hold several 32 MiB segments.
TEST(SegmentShape, SegmentsAndSparesAheadFitTheFileSystem) {
    const struct {
        uint64_t fileSystem;
        uint64_t segment;
        size_t ahead;
    } cases[] = {
        {1u << 20, 1u << 20, 2},  {16u << 20, 1u << 20, 2},  {64000000, 1u << 20, 3},
        {64u << 20, 1u << 20, 4}, {200u << 20, 2u << 20, 4}, {100ull << 30, 32u << 20, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        const SegmentRing::Shape shape = SegmentRing::shapeFor(c.fileSystem);
        EXPECT_EQ(shape.segmentBytes, c.segment);
        EXPECT_EQ(shape.ahead, c.ahead);
        EXPECT_GE(shape.keep, shape.ahead);
    }
}

// Spares are made ready as segments are taken, while the disk has room: log files that fill it
// later leave the journal those. A segment after a stretch that was not recorded names where
// the stretch began, and a reader finds it there.
TEST_F(SegmentRingTest, SparesAreMadeAheadAndASegmentNamesTheStretchNotRecordedBeforeIt) {
    SegmentRing::Shape shape;
    shape.segmentBytes = 1 << 20;
    shape.ahead = 2;
    shape.keep = 2;
    SegmentRing ring(journalDir(), 1, here, shape);
    ASSERT_FALSE(ring.next(1, 0));
    EXPECT_EQ(ring.sparesReady(), 2u);
    ASSERT_FALSE(ring.next(10, 0));
    ASSERT_FALSE(ring.next(20, 0));
    EXPECT_EQ(ring.sparesReady(), 2u) << "one made for each one taken, no more";
    EXPECT_EQ(ring.seriesLength(), 3u);
    EXPECT_EQ(testutil::listNames(journalDir()).size(), 5u);
    EXPECT_EQ(ring.firstIdBack(1), 10u);
    for (const std::string& name : testutil::listNames(journalDir()))
        EXPECT_EQ(testutil::readFile(journalDir() + name).size(), 1u << 20) << name;

    ASSERT_FALSE(ring.next(500, 0, 30));
    journal::SegmentReader reader(segment(4), 1, 4, here);
    ASSERT_TRUE(reader.headerGood());
    EXPECT_EQ(reader.firstId(), 500u);
    EXPECT_EQ(reader.unrecordedFrom(), 30u);
    journal::SegmentReader before(segment(3), 1, 3, here);
    EXPECT_EQ(before.unrecordedFrom(), 0u);
}

}  // namespace
