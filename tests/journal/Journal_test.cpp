// The journal's writer against its syncer, in process: segments the files have caught up
// with leave the journal only behind a horizon the disk holds when syncing is on, and the
// syncer takes every segment it was handed along without holding up the writer. Run under
// ThreadSanitizer too (the writer and the syncer share the segment's descriptor).
#include "journal/Journal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "journal/DirectoryLock.h"
#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/scoped.h"

namespace {

using testutil::occurrences;

constexpr uint64_t kSegmentBytes = 32u << 20;

size_t segmentFiles(const std::string& directory) {
    size_t n = 0;
    for (const std::string& name : testutil::listNames(directory)) {
        uint64_t generation = 0, seq = 0;
        n += journal::parseSegmentName(name, generation, seq);
    }
    return n;
}

class JournalTest : public testutil::TempDirTest {};

// Five segments' worth of batches, the horizon moved past each as it is written (the files
// caught up at once). Without syncing, segments behind the horizon go at once; synced, only
// behind a horizon whose slots the disk holds, so with an interval that never comes within
// the test, every segment stays.
TEST_F(JournalTest, SegmentsLeaveOnlyBehindAHorizonTheDiskHolds) {
    const struct {
        const char* name;
        unsigned syncMs;
        size_t most, least;  // segment files at the end
    } cases[] = {
        {"not synced", 0, 2, 1},
        {"synced every millisecond", 1, 6, 1},
        {"synced once an hour", 3600000, 6, 6},
    };
    const std::string text(1000, 't');
    struct in_addr a {};
    inet_pton(AF_INET, "10.0.0.7", &a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::to_string(c.syncMs));
        ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
        JournalSettings settings;
        settings.cutSize = 1 << 20;
        settings.syncMs = c.syncMs;
        std::error_code error;
        std::unique_ptr<Journal> journal =
            Journal::start(out, settings, Reporter::standard(), error);
        ASSERT_TRUE(journal) << error.message();
        uint64_t written = 0;
        while (written < 5 * kSegmentBytes + kSegmentBytes / 2) {
            MessageBatch batch;
            for (int i = 0; i < 64; ++i) batch.add(a.s_addr, text.data(), text.size());
            journal->write(batch);
            journal->setHorizon(journal->nextId());
            written += 64 * (text.size() + sizeof(MessageBatch::Item));
        }
        const size_t segments = segmentFiles(Journal::directoryOf(out));
        EXPECT_LE(segments, c.most);
        EXPECT_GE(segments, c.least);
        journal->discard();
        EXPECT_FALSE(testutil::fileExists(Journal::directoryOf(out)));
    }
}

// The output directory moved away while a run goes on and another made in its place, where a
// second server (free to start there) made a journal of the same generation number: the
// lock tells the replacement, and the first run's discard removes its own files where they
// are and nothing of the second's.
TEST_F(JournalTest, ADiscardAfterTheDirectoryWasReplacedRemovesOnlyItsOwnFiles) {
    const std::string out = dir.file("out"), moved = dir.file("out.old");
    ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
    DirectoryLock lock;
    ASSERT_EQ(lock.take(out), DirectoryLock::Outcome::Taken);
    EXPECT_FALSE(lock.replaced(out));
    std::error_code error;
    std::unique_ptr<Journal> first =
        Journal::start(out, JournalSettings(), Reporter::standard(), error);
    ASSERT_TRUE(first) << error.message();
    MessageBatch batch;
    batch.add(htonl(0x0a000007), "first", 5);
    first->write(batch);

    ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(lock.replaced(out)) << "gone is not replaced";
    ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
    EXPECT_TRUE(lock.replaced(out));
    EXPECT_FALSE(lock.replaced(moved));
    std::unique_ptr<Journal> second =
        Journal::start(out, JournalSettings(), Reporter::standard(), error);
    ASSERT_TRUE(second) << error.message();
    ASSERT_EQ(second->generation(), first->generation());
    second->write(batch);
    const std::vector<std::string> secondFiles = testutil::listNames(Journal::directoryOf(out));
    ASSERT_FALSE(secondFiles.empty());

    first->discard();
    EXPECT_EQ(testutil::listNames(Journal::directoryOf(out)), secondFiles);
    EXPECT_EQ(testutil::listNames(Journal::directoryOf(moved)), std::vector<std::string>{});
    second->discard();
    EXPECT_FALSE(testutil::fileExists(Journal::directoryOf(out)));
}

// A run that files by host name records it in its settings file beside the groups: a later
// change of the groups keeps it, and the file reads back with both.
TEST_F(JournalTest, TheHostFilingAndTheGroupsAreRecordedTogether) {
    JournalSettings plain;
    plain.groups = {{"10.0.0.7", "g"}};
    HostFiling f;
    f.rules.byHostname = true;
    f.fromId = 7;
    f.refusing = {{"10.0.0.7", 20080305, {"gw1", "gw2"}}, {"2001:db8::7", 20080306, {}}};
    JournalSettings read;
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
    std::error_code error;
    std::unique_ptr<Journal> journal = Journal::start(out, plain, Reporter::standard(), error);
    ASSERT_TRUE(journal) << error.message();
    const std::string run =
        Journal::directoryOf(out) + "/" + journal::runName(journal->generation());
    ASSERT_FALSE(journal->updateHostFiling(f));
    ASSERT_FALSE(journal->updateGroups({{"10.0.0.8", "h"}}));
    ASSERT_TRUE(journal::readSettings(run, read));
    EXPECT_TRUE(read.hostFilingRecorded);
    EXPECT_EQ(read.hostFiling.refusing.size(), 2u);
    EXPECT_EQ(read.groups.count("10.0.0.8"), 1u);
    journal->discard();
}

// Each recorded batch says so, and with syncing the durable id follows the records once a
// sync is over, its wake-up notified; without syncing it never moves.
TEST_F(JournalTest, TheDurableIdFollowsTheRecordsOnceSynced) {
    for (const unsigned syncMs : {0u, 5u}) {
        SCOPED_TRACE(syncMs);
        const std::string out = dir.file("sync" + std::to_string(syncMs));
        ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
        JournalSettings settings;
        settings.syncMs = syncMs;
        std::error_code error;
        std::unique_ptr<Journal> journal =
            Journal::start(out, settings, Reporter::standard(), error);
        ASSERT_TRUE(journal) << error.message();
        MessageBatch batch;
        for (int i = 0; i < 3; ++i) batch.add(0x0100007fu, "m", 1);
        EXPECT_TRUE(journal->write(batch));
        EXPECT_EQ(batch.firstId, 1u);
        if (syncMs == 0) {
            platform::sleepMs(20);
            EXPECT_EQ(journal->durableId(), 1u);
        } else {
            EXPECT_TRUE(testutil::eventually([&] { return journal->durableId() == 4u; }, 5000));
            struct pollfd p = {journal->synced().fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 1);
            EXPECT_TRUE(journal->synced().clear());
            EXPECT_EQ(poll(&p, 1, 0), 0);
        }
        journal->discard();
    }
}

// Of every batch, the journal says it recorded it exactly when the batch's record is there to
// read back, on each path of a disk that fills (a tmpfs of 16 MB: segments of 1 MiB, two
// spares made ahead): its spares taken, a batch while it is out, one larger than a segment,
// refused midway by the disk, and the return when room comes back, also with no batch coming
// (tryAgain, as the dispatcher's thread calls it). Each way is told once.
TEST_F(JournalTest, EachBatchIsToldRecordedExactlyWhenItsRecordIsThere) {
    testutil::SmallDisk disk(dir.file("disk"), "size=16m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string out = disk.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
    testutil::CapturedReporter told;
    std::error_code error;
    std::unique_ptr<Journal> journal = Journal::start(out, JournalSettings(), told.reporter, error);
    ASSERT_TRUE(journal) << error.message();
    journal->retryEvery(0);
    struct Sent {
        uint64_t firstId;
        size_t count;
        bool recorded;
    };
    std::vector<Sent> sent;
    // `count` messages of 1000 bytes, as one batch.
    const auto send = [&](size_t count) {
        const std::string text(1000, 'j');
        MessageBatch batch;
        for (size_t i = 0; i < count; ++i) batch.add(0x0100007fu, text.data(), text.size());
        const bool recorded = journal->write(batch);
        sent.push_back({batch.firstId, count, recorded});
        return recorded;
    };

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(64));
    ASSERT_TRUE(disk.fill());
    int spared = 0;
    while (spared < 100 && send(64)) ++spared;
    EXPECT_GT(spared, 16) << "the spares made ahead took the first megabytes";
    ASSERT_LT(spared, 100);
    EXPECT_TRUE(journal->outOfService());
    EXPECT_FALSE(send(8));
    EXPECT_FALSE(send(1500)) << "larger than a segment, while out";

    disk.unfill();
    journal->tryAgain();
    EXPECT_FALSE(journal->outOfService()) << "back without a batch";
    EXPECT_TRUE(send(1500)) << "larger than a segment, with room";
    EXPECT_TRUE(send(64));
    ASSERT_TRUE(disk.fill());
    // The next segment is a spare of 1 MiB: the record runs past its blocks, and the disk
    // refuses the rest.
    EXPECT_FALSE(send(1500));
    EXPECT_TRUE(journal->outOfService());
    disk.unfill();
    EXPECT_TRUE(send(64));

    const std::string err = told.err();
    EXPECT_EQ(occurrences(err, "journal: cannot write"), 2u) << err;
    EXPECT_EQ(occurrences(err, "the 1572 messages received meanwhile were held in memory only"), 1u)
        << err;
    EXPECT_EQ(occurrences(err, "the 1500 messages received meanwhile were held in memory only"), 1u)
        << err;

    // What the segments hold, read back: the first id and size of every record, in order.
    journal::DirectoryIdentity here;
    ASSERT_TRUE(journal::directoryIdentity(out, here));
    std::vector<uint64_t> seqs;
    for (const std::string& name : testutil::listNames(Journal::directoryOf(out))) {
        uint64_t generation = 0, seq = 0;
        if (journal::parseSegmentName(name, generation, seq)) seqs.push_back(seq);
    }
    std::sort(seqs.begin(), seqs.end());
    std::vector<std::pair<uint64_t, size_t>> records, recorded;
    for (const uint64_t seq : seqs) {
        journal::SegmentReader reader(
            Journal::directoryOf(out) + journal::segmentName(journal->generation(), seq),
            journal->generation(), seq, here);
        ASSERT_TRUE(reader.headerGood()) << seq;
        MessageBatch batch;
        journal::SegmentReader::Next next;
        while ((next = reader.next(batch)) == journal::SegmentReader::Next::Record)
            records.emplace_back(batch.firstId, batch.size());
        EXPECT_TRUE(next == journal::SegmentReader::Next::End) << "segment " << seq;
    }
    for (const Sent& s : sent)
        if (s.recorded) recorded.emplace_back(s.firstId, s.count);
    EXPECT_EQ(records, recorded);
    journal->discard();
}

}  // namespace
