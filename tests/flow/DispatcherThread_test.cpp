// The dispatcher thread on its own, fed through the incoming list: idle passes on the steady
// clock, SIGHUP's write-out, the stop, the statistics file, and a directory it cannot list.
#include "flow/DispatcherThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/MessageBatch.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/DispatcherSettings.h"
#include "flow/IncomingList.h"
#include "kit/clock.h"
#include "kit/dispatching.h"
#include "kit/files.h"
#include "kit/scoped.h"

namespace {

using testutil::DispatcherTest;

// The dispatcher thread on its own, fed through the incoming list.
class DispatcherThread {
  public:
    // `journal`: what the list records batches with (none when null).
    DispatcherThread(settings& s, const platform::Clock& clock, BatchRecorder* journal = nullptr)
        : run(s), s_(s) {
        s_.messageBuffer = &list;
        s_.clock = &clock;
        list.setJournal(journal);
        pthread_create(&thread_, nullptr, logrotate, &run);
    }
    ~DispatcherThread() { stop(); }
    // Closes the list (the receiver's part) and waits for the thread to end.
    void stop() {
        if (joined_) return;
        list.close();
        pthread_join(thread_, nullptr);
        joined_ = true;
    }
    int exitStatus() const { return run.exitStatus; }
    IncomingList list;
    DispatcherRun run;
    platform::Event& finished = run.finished;

  private:
    settings& s_;
    pthread_t thread_;
    bool joined_ = false;
};

TEST_F(DispatcherTest, IdleBuffersReachTheirFilesOnceTheirPassIsDue) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "quiet hour"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    platform::sleepMs(50);
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "");
    clock.advance(61);
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "09-12-2008;18:27;10.0.0.7;quiet hour\r\n");
    t.stop();
    EXPECT_EQ(t.exitStatus(), 0);
}

// The same while the wall clock is set back an hour: the dispatcher's wake-ups go by the
// steady clock too, so the pass comes about a minute after the last write all the same.
TEST_F(DispatcherTest, IdleBuffersReachTheirFilesAlsoWhenTheWallClockIsSetBack) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "quiet hour"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    platform::sleepMs(50);
    clock.set(clock.now() - 3600);
    clock.advance(62);
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"), "09-12-2008;18:27;10.0.0.7;quiet hour\r\n");
}

// SIGHUP's "every buffer now" also covers what was read before it but still waits in the list:
// the messages read while an earlier run's journal is replayed, say, before the first batch.
TEST_F(DispatcherTest, WriteNowAlsoWritesWhatWaitedInTheListWhenItCame) {
    testutil::StdoutCapture out;
    DispatcherRequests requests;
    s.requests = &requests;
    platform::Event replayed;
    s.beforeFirstBatch = [&replayed] { replayed.wait(5000); };
    DispatcherThread t(s, clock);
    t.list.append(message{"10.0.0.7", "read during the replay"});
    requests.writeNow.store(true);
    t.list.poke();
    replayed.raise();
    // Well before the pass a minute later (the clock stands still here).
    EXPECT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.7", "09122008").empty(); }, 3000));
    EXPECT_EQ(logOf("10.0.0.7", "09122008"),
              "09-12-2008;18:27;10.0.0.7;read during the replay\r\n");
}

TEST_F(DispatcherTest, TheStopWritesEveryBufferAndQueuedMessage) {
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    for (int i = 0; i < 100; ++i)
        t.list.append(message{"10.0.0." + std::to_string(i % 5), std::to_string(i)});
    t.stop();
    EXPECT_EQ(t.exitStatus(), 0);
    for (int k = 0; k < 5; ++k) {
        std::string expected;
        for (int i = k; i < 100; i += 5)
            expected +=
                "09-12-2008;18:27;10.0.0." + std::to_string(k) + ";" + std::to_string(i) + "\r\n";
        EXPECT_EQ(logOf("10.0.0." + std::to_string(k), "09122008"), expected);
    }
}

// A journal out of room is asked to try again while no batch comes (a batch would have it try
// by itself), so that it is back, and says so, within a second or so of the room.
TEST_F(DispatcherTest, AJournalOutOfRoomTriesAgainWhileNoBatchComes) {
    struct OutOfRoom : BatchRecorder {
        std::atomic<bool> out{true};
        std::atomic<int> tries{0};
        bool write(MessageBatch&) override { return false; }
        bool outOfService() const override { return out.load(); }
        void tryAgain() override {
            ++tries;
            out.store(false);
        }
    } journal;
    DispatcherThread t(s, clock, &journal);
    EXPECT_TRUE(testutil::eventually([&] { return !journal.out.load(); }, 3000));
    t.stop();
    EXPECT_EQ(journal.tries.load(), 1);
}

// The statistics file: at the start, when asked (SIGUSR1's request), every interval while
// nothing arrives, and at the stop with the final figures, the other threads' ones included.
TEST_F(DispatcherTest, TheStatisticsFileIsWrittenAtTheStartWhenAskedOnTimeAndAtTheStop) {
    std::atomic<int> gathered{0};
    StatsSettings stats;
    stats.file = dir.file("brindleaf.prom");
    stats.intervalSeconds = 1;
    stats.startTime = 1234;
    stats.gatherOthers = [&gathered](StatsSnapshot& snapshot) {
        snapshot.datagramsReceived = static_cast<uint64_t>(++gathered);
    };
    DispatcherRequests requests;
    s.stats = &stats;
    s.requests = &requests;
    auto has = [&](const std::string& line) {
        return testutil::readFile(stats.file).find("\n" + line + "\n") != std::string::npos;
    };
    testutil::StdoutCapture out;
    DispatcherThread t(s, clock);
    ASSERT_TRUE(
        testutil::eventually([&] { return has("brindleaf_start_time_seconds 1234"); }, 5000));
    t.list.append(message{"10.0.0.7", "one"});
    ASSERT_TRUE(testutil::eventually([&] { return t.list.empty(); }, 5000));
    requests.writeStats.store(true);
    t.list.poke();
    ASSERT_TRUE(testutil::eventually(
        [&] { return has("brindleaf_sender_datagrams_total{sender=\"10.0.0.7\"} 1"); }, 5000));
    // Nothing arrives: the interval alone brings the next files.
    const int asked = gathered.load();
    EXPECT_TRUE(testutil::eventually([&] { return gathered.load() >= asked + 2; }, 5000));
    t.stop();
    EXPECT_TRUE(has("brindleaf_lines_written_total 1"));
    EXPECT_TRUE(has("brindleaf_datagrams_received_total " + std::to_string(gathered.load())));
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"brindleaf.prom", "logs"}));
}

// The directory of 10.0.0.66 cannot be listed while this is set (the dispatcher's thread lists).
std::atomic<bool> gListingFails{false};
std::error_code listUnlessBad(const std::string& path, std::vector<std::string>& names) {
    if (gListingFails && path.find("/10.0.0.66/") != std::string::npos)
        return platform::errnoCode(EACCES);
    testutil::ScopedHooks real;  // every other directory is listed for real
    real->listDirectory = nullptr;
    return platform::listDirectory(path, names);
}

// One directory that cannot be listed holds up its own lines only: the others are written at
// their passes, and its lines once it can be listed (here before the stop; one that never can
// is counted at the stop, exit status 1: see the end-to-end tests).
TEST_F(DispatcherTest, AnUnlistableDirectoryHoldsUpOnlyItsOwnLines) {
    testutil::ScopedHooks hooks;
    hooks->listDirectory = listUnlessBad;
    gListingFails = true;
    std::string trace, errors;
    {
        testutil::StdoutCapture out;
        testutil::StderrCapture err;
        DispatcherThread t(s, clock);
        // One batch: its lines carry the clock's reading when the dispatcher took it.
        MessageBatch batch;
        for (const char* text : {"kept", "held", "held too"}) {
            batch.add(ip(text[0] == 'k' ? "10.0.0.1" : "10.0.0.66"), text, std::strlen(text));
        }
        t.list.appendBatch(batch);
        ASSERT_TRUE(testutil::eventually(
            [&] { return platform::pathStatus(s.outputdir + "/10.0.0.66/").isDirectory; }));
        clock.advance(61);  // the next pass writes 10.0.0.1's line
        ASSERT_TRUE(testutil::eventually([&] { return !logOf("10.0.0.1", "09122008").empty(); }));
        EXPECT_FALSE(t.finished.raised());
        EXPECT_FALSE(testutil::fileExists(s.outputdir + "/10.0.0.66/log09122008.0.csv"));
        gListingFails = false;
        t.stop();
        EXPECT_EQ(t.exitStatus(), 0);
        trace = out.take();
        errors = err.take();
    }
    EXPECT_EQ(
        trace.find("Invalid File Handle. GetLastError reports " + std::to_string(EACCES) + "\n"),
        trace.rfind("Invalid File Handle"))
        << "printed once: " << trace;
    EXPECT_NE(trace.find("Invalid File Handle"), std::string::npos) << trace;
    EXPECT_EQ(errors, "brindleaf: cannot list the directory " + s.outputdir +
                          "/10.0.0.66/: Permission denied; its lines wait for a later pass\n"
                          "brindleaf: using the directory " +
                          s.outputdir + "/10.0.0.66/ again\n");
    EXPECT_EQ(logOf("10.0.0.1", "09122008"), "09-12-2008;18:27;10.0.0.1;kept\r\n");
    EXPECT_EQ(logOf("10.0.0.66", "09122008"),
              "09-12-2008;18:27;10.0.0.66;held\r\n09-12-2008;18:27;10.0.0.66;held too\r\n");
}

}  // namespace
