// The journal's writer against its syncer, in process: segments the files have caught up
// with leave the journal only behind a horizon the disk holds when syncing is on, and the
// syncer takes every segment it was handed along without holding up the writer. Run under
// ThreadSanitizer too (the writer and the syncer share the segment's descriptor).
#include "journal/Journal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <string>

#include "journal/DirectoryLock.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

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

}  // namespace

namespace {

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

}  // namespace
