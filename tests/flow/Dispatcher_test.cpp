// The dispatcher in process, on a pinned clock: groups and echo, the order of the write
// passes, the memory bound, rounds with a write budget, the figures it gathers, and filing by
// host name (its rules, the cap on forged names, a reload that switches it).
#include "flow/Dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "files/LogRotator.h"
#include "flow/IncomingList.h"
#include "kit/dispatching.h"
#include "kit/files.h"
#include "kit/hostnames.h"
#include "kit/logs.h"
#include "kit/scoped.h"

namespace {

using testutil::DispatcherTest;

TEST_F(DispatcherTest, EchoesWithOutputOnAndOnlyThen) {
    s.output = true;
    s.reporter = &toEcho;
    Dispatcher d(s);
    send(d, "10.0.0.7", "hello");
    send(d, "10.0.0.7", "two\nlines");
    EXPECT_EQ(
        echoed(),
        "[09-12-2008;18:27] - [10.0.0.7] hello\n[09-12-2008;18:27] - [10.0.0.7] two#012lines\n");

    settings quiet = s;
    quiet.output = false;
    FILE* none = tmpfile();
    Reporter toNone(none, stderr);
    quiet.reporter = &toNone;
    Dispatcher q(quiet);
    send(q, "10.0.0.7", "hello");
    EXPECT_EQ(std::ftell(none), 0);
    std::fclose(none);
}

TEST_F(DispatcherTest, GroupsShareARotatorAndEachLineKeepsItsSender) {
    s.mymap["192.168.0.5"] = "routers";
    s.mymap["192.168.0.6"] = "routers";
    s.mymap["192.168.0.9"] = "10.0.0.7";  // a group named like an unmapped sender
    {
        Dispatcher d(s);
        send(d, "192.168.0.5", "a");
        send(d, "192.168.0.6", "b");
        send(d, "10.0.0.7", "c");
        send(d, "192.168.0.9", "d");
        send(d, "10.0.0.8", "");  // empty: nothing at all
        EXPECT_EQ(d.rotatorCount(), 2u);
        testutil::StdoutCapture out;
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    EXPECT_EQ(logOf("routers", "09122008"),
              "09-12-2008;18:27;192.168.0.5;a\r\n09-12-2008;18:27;192.168.0.6;b\r\n");
    EXPECT_EQ(logOf("10.0.0.7", "09122008"),
              "09-12-2008;18:27;10.0.0.7;c\r\n09-12-2008;18:27;192.168.0.9;d\r\n");
    EXPECT_EQ(testutil::listNames(s.outputdir), (std::vector<std::string>{"10.0.0.7", "routers"}));
}

TEST_F(DispatcherTest, AMessageRunsTheDuePassesInOrderOfCreationBeforeItsEntry) {
    Dispatcher d(s);
    testutil::StdoutCapture out;
    send(d, "10.0.0.1", "first");  // created at t
    clock.advance(5);
    send(d, "10.0.0.2", "second");  // created at t+5
    clock.advance(50);
    send(d, "10.0.0.3", "third");  // created at t+55
    clock.advance(57);             // t+112: the first two are due, the third is not
    send(d, "10.0.0.3", "fourth");
    std::string trace = out.take();
    const std::string one = s.outputdir + "/10.0.0.1/log09122008.0.csv  33  ][  0\n";
    const std::string two = s.outputdir + "/10.0.0.2/log09122008.0.csv  34  ][  0\n";
    EXPECT_EQ(trace, one + two);
    EXPECT_EQ(logOf("10.0.0.3", "09122008"), "");  // not due: still buffered, "fourth" too
    EXPECT_EQ(d.rotators()[2]->bufferedBytes(), 33u + 34u);
}

TEST_F(DispatcherTest, ARotatorMadeForAMessageGetsNoPassForIt) {
    Dispatcher d(s);
    testutil::StdoutCapture out;
    send(d, "10.0.0.1", "x");
    clock.advance(120);
    send(d, "10.0.0.2", "y");  // the first rotator's pass runs, the new one's does not
    EXPECT_EQ(out.take(), s.outputdir + "/10.0.0.1/log09122008.0.csv  29  ][  0\n");
}

TEST_F(DispatcherTest, BuffersPastHalfTheMemoryBoundAreWrittenEarlyNotDropped) {
    std::string err;
    {
        Dispatcher d(s, 6000);
        MessageBatch batch;
        const std::string text(100, 'x');  // 128-byte lines
        for (int i = 0; i < 30; ++i)
            batch.add(ip(i % 2 ? "10.0.0.1" : "10.0.0.2"), text.data(), text.size());
        testutil::StdoutCapture out;
        testutil::StderrCapture capture;
        d.dispatch(batch, clock.now());  // 3840 bytes: past half the bound, within one second
        err = capture.take();
        EXPECT_EQ(d.memoryBound().unwritten(), 0);
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(logOf("10.0.0.1", "09122008").size(), 15u * 128);
    EXPECT_EQ(logOf("10.0.0.2", "09122008").size(), 15u * 128);
}

// Rounds with a write budget (the dispatcher thread's): buffers that outgrow the cut size in
// the same round are written out over the next rounds, no round writing more than its
// budget, not all before the next look at the list. Each write-out still goes whole into its
// file, and one that gets no more entries is not forgotten.
TEST_F(DispatcherTest, WriteOutsAreSpreadOverRoundsOfAtMostTheBudget) {
    s.logfilesize = 1000;
    Dispatcher d(s);
    d.limitWritesPerRound(1000);
    const std::string text(100, 'x');  // 128-byte lines
    const char* const senders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    auto onDisk = [&] {
        size_t bytes = 0;
        for (const char* from : senders)
            bytes += testutil::readSenderLog(s.outputdir + "/" + from).size();
        return bytes;
    };
    d.beginRound(clock.now());
    for (int line = 0; line < 9; ++line) {
        for (const char* from : senders) send(d, from, text);
    }
    // The ninth line of each found 1024 bytes buffered; only a budget's worth is written.
    EXPECT_EQ(onDisk(), 1000u);
    int rounds = 1;
    for (size_t before = onDisk(); d.writesLeft() && rounds < 20; ++rounds, before = onDisk()) {
        d.beginRound(clock.now());
        EXPECT_LE(onDisk() - before, 1000u) << "round " << rounds;
    }
    EXPECT_EQ(rounds, 4);  // 3328 bytes at most 1000 a round
    // 10.0.0.1 wrote out 1024 bytes (its ninth line came after), the others 1152: whole, in
    // file 0, and the next file begins.
    EXPECT_EQ(logOf("10.0.0.1", "09122008").size(), 1024u);
    EXPECT_EQ(logOf("10.0.0.2", "09122008").size(), 9u * 128);
    EXPECT_EQ(logOf("10.0.0.3", "09122008").size(), 9u * 128);
    for (LogRotator* r : d.rotators()) EXPECT_EQ(r->currentFileNumber(), 1);
    EXPECT_EQ(d.rotators()[0]->bufferedBytes(), 128u);
    EXPECT_EQ(d.rotators()[1]->bufferedBytes(), 0u);
}

TEST_F(DispatcherTest, DuePassesBeyondTheRoundsBudgetComeInTheNextRoundInOrder) {
    Dispatcher d(s);
    d.limitWritesPerRound(1000);
    const std::string text(572, 'x');  // 600-byte lines
    d.beginRound(clock.now());
    for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) send(d, from, text);
    clock.advance(61);
    const std::string head = s.outputdir + "/10.0.0.";
    const std::string tail = "/log09122008.0.csv  600  ][  0\n";
    {
        testutil::StdoutCapture out;
        d.beginRound(clock.now());
        send(d, "10.0.0.4", "x");  // the passes of the first two, then the budget is spent
        EXPECT_EQ(out.take(), head + "1" + tail + head + "2" + tail);
    }
    EXPECT_TRUE(d.writesLeft());
    {
        testutil::StdoutCapture out;
        d.beginRound(clock.now());
        d.idlePasses(clock.now());
        EXPECT_EQ(out.take(), head + "3" + tail);
    }
    EXPECT_EQ(logOf("10.0.0.3", "09122008").size(), 600u);
    EXPECT_FALSE(d.writesLeft());
}

std::error_code refuseWrites(const std::string&) {
    return platform::errnoCode(ENOSPC);
}

// Per sender: every datagram, empty ones too, and the second of the latest, in address order
// (10.0.0.10 after 10.0.0.9). Lines count once, when their last byte is written, whatever
// file cuts fall inside them; a refused write is an error and writes nothing.
TEST_F(DispatcherTest, StatisticsCountEachSenderAndEachLineOnce) {
    s.logfilesize = 40;  // the 30- and 31-byte lines below are cut across files
    Dispatcher d(s);
    testutil::StdoutCapture out;
    const time_t t0 = clock.now();
    send(d, "10.0.0.10", "aa");
    send(d, "10.0.0.10", "");
    send(d, "10.0.0.8", "");  // only empty datagrams: alive, but no directory
    clock.advance(3);
    send(d, "10.0.0.9", "cc");
    send(d, "10.0.0.10", "bb");

    StatsSnapshot before;
    d.gather(before);
    ASSERT_EQ(before.senders.size(), 3u);
    const std::vector<std::string> order = {before.senders[0].sender, before.senders[1].sender,
                                            before.senders[2].sender};
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.8", "10.0.0.9", "10.0.0.10"}));
    EXPECT_EQ(before.senders[0].datagrams, 1u);
    EXPECT_EQ(before.senders[0].lastSeen, t0);
    EXPECT_EQ(before.senders[1].datagrams, 1u);
    EXPECT_EQ(before.senders[1].lastSeen, t0 + 3);
    EXPECT_EQ(before.senders[2].datagrams, 3u);
    EXPECT_EQ(before.senders[2].lastSeen, t0 + 3);
    EXPECT_EQ(before.rotators, 2u);
    EXPECT_EQ(before.bufferedBytes, 31u + 30 + 31);
    EXPECT_EQ(before.linesWritten, 0u);

    {
        testutil::ScopedHooks hooks;
        hooks->writeFile = refuseWrites;
        testutil::StderrCapture err;
        EXPECT_EQ(d.flushAll(0), 3u);
    }
    StatsSnapshot refused;
    d.gather(refused);
    EXPECT_EQ(refused.writeErrors, 2u);  // one per directory
    EXPECT_EQ(refused.linesWritten, 0u);
    EXPECT_EQ(refused.bytesWritten, 0u);

    EXPECT_EQ(d.flushAll(0), 0u);
    StatsSnapshot after;
    d.gather(after);
    EXPECT_EQ(after.linesWritten, 3u);
    EXPECT_EQ(after.bytesWritten, 31u + 30 + 31);
    EXPECT_EQ(after.bufferedBytes, 0u);
    EXPECT_EQ(after.writeErrors, 2u);
    EXPECT_EQ(after.linesDropped, 0u);
    EXPECT_EQ(testutil::listNames(s.outputdir + "/10.0.0.10").size(), 2u);  // 40 + 22 bytes
}

// stats_max_senders: the most recently seen senders are named (a tie goes by address), the
// others summed as "other"; what the rate table limited is put with each sender, the rest of
// it with "other".
TEST_F(DispatcherTest, TheMostRecentlySeenSendersAreNamedAndTheOthersSummedAsOther) {
    const time_t t0 = clock.now();
    const struct {
        const char* sender;
        int seconds;
    } seen[] = {{"10.0.0.4", 0}, {"10.0.0.5", 1}, {"10.0.0.2", 5},
                {"10.0.0.6", 5}, {"10.0.0.3", 5}, {"10.0.0.1", 9}};
    const auto sendAll = [&](Dispatcher& d) {
        testutil::StdoutCapture quiet;
        for (const auto& one : seen) {
            clock.set(t0 + one.seconds);
            send(d, one.sender, "x");
        }
    };
    const auto names = [](const StatsSnapshot& snapshot) {
        std::vector<std::string> all;
        for (const SenderFigures& f : snapshot.senders) all.push_back(f.sender);
        return all;
    };
    {
        Dispatcher all(s);
        sendAll(all);
        StatsSnapshot snapshot;
        all.gather(snapshot);
        EXPECT_EQ(names(snapshot), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                                             "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
        EXPECT_FALSE(snapshot.limitsShown);
    }
    s.limits.statsMaxSenders = 3;
    Dispatcher d(s);
    sendAll(d);
    StatsSnapshot snapshot;
    snapshot.limitedRate = 7;
    snapshot.rateLimitedBySender = {{"10.0.0.1", 4}, {"10.0.0.6", 2}, {"192.0.2.1", 1}};
    d.gather(snapshot);
    EXPECT_EQ(names(snapshot),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "other"}));
    EXPECT_EQ(snapshot.senders[0].limitedRate, 4u);
    EXPECT_EQ(snapshot.senders[1].limitedRate, 0u);
    const SenderFigures& other = snapshot.senders[3];
    EXPECT_EQ(other.datagrams, 3u);
    EXPECT_EQ(other.lastSeen, t0 + 5);
    EXPECT_EQ(other.limitedRate, 3u);
    EXPECT_TRUE(snapshot.limitsShown) << "something was limited";
}

// directory_day_mb of a group holds for its directory, the settings' for the others; the lines
// dropped are counted with the sender that sent them, and a reload's limit holds from the next
// line on.
TEST_F(DispatcherTest, AGroupsDayLimitHoldsForItsDirectoryAndItsDropsAreCountedPerSender) {
    s.mymap = {{"10.0.0.1", "quiet"}, {"10.0.0.2", "quiet"}};
    s.limits.all.directoryDayMiB = 2;
    s.limits.groups["quiet"].directoryDayMiB = 1;
    s.logfilesize = 64 << 20;
    testutil::CapturedReporter told;
    s.reporter = &told.reporter;
    Dispatcher d(s);
    const std::string text(998 - 26, 'q');  // lines of 1000 bytes
    for (int i = 0; i < 1100; ++i) {
        send(d, i % 2 ? "10.0.0.1" : "10.0.0.2", text);
        send(d, "10.0.0.3", text);
    }
    StatsSnapshot snapshot;
    d.gather(snapshot);
    // 1048 lines of 1000 bytes fit in 1 MiB.
    EXPECT_EQ(snapshot.limitedDay, 2200u - 1048u - 1100u);
    ASSERT_EQ(snapshot.senders.size(), 3u);
    EXPECT_EQ(snapshot.senders[0].limitedDay + snapshot.senders[1].limitedDay, 52u);
    EXPECT_EQ(snapshot.senders[0].limitedDay, 26u);
    EXPECT_EQ(snapshot.senders[2].limitedDay, 0u);
    EXPECT_TRUE(snapshot.limitsShown);
    EXPECT_EQ(snapshot.bufferedBytes, (1048u + 1100u) * 1000u);
    EXPECT_EQ(testutil::splitLines(told.err()),
              std::vector<std::string>{"brindleaf: directory " + s.outputdir +
                                       "/quiet/ reached its limit of 1 MiB for 09-12-2008: its "
                                       "lines are dropped until the day ends"});

    Limits raised = s.limits;
    raised.groups["quiet"].directoryDayMiB = 2;
    d.setLimits(raised);
    send(d, "10.0.0.1", text);
    StatsSnapshot after;
    d.gather(after);
    EXPECT_EQ(after.limitedDay, 52u);
}

// Writes a disk with room for this many more writes takes: then ENOSPC, as a file system that
// filled up again. Negative: no end.
int gWritesLeft = 0;
std::error_code roomForSomeWrites(const std::string&) {
    if (gWritesLeft == 0) return platform::errnoCode(ENOSPC);
    if (gWritesLeft > 0) --gWritesLeft;
    return {};
}

// A flooder and three quiet senders on a full disk: past the memory bound the flooder's oldest
// lines go and the quiet ones keep theirs; when room comes back, the quiet senders' lines go in
// first, whole, and the flooder's backlog follows in turns of a share each.
TEST_F(DispatcherTest, OnAFullDiskAFlooderLosesItsOwnBacklogAndTheQuietAreWrittenFirst) {
    testutil::CapturedReporter told;
    s.reporter = &told.reporter;
    Dispatcher d(s, 4u << 20);  // a memory bound of 4 MiB
    d.limitWritesPerRound(4 << 20);
    d.takeTurnsWhenWritesFail();
    testutil::ScopedHooks hooks;
    gWritesLeft = 0;
    hooks->writeFile = roomForSomeWrites;
    const std::string flood(998 - 26, 'f');  // lines of 1000 bytes
    const char* const quiet[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    int quietSent = 0;
    const auto round = [&](int floodLines) {
        d.beginRound(clock.now());
        for (int i = 0; i < floodLines; ++i) send(d, "10.0.0.9", flood);
        for (const char* q : quiet) send(d, q, "quiet " + std::to_string(quietSent));
        ++quietSent;
    };
    // Ten seconds of a flood of 1000 lines a second; the quiet senders' passes fall due too.
    for (int second = 0; second < 70; ++second) {
        round(second < 10 ? 1000 : 0);
        clock.advance(1);
    }
    StatsSnapshot full;
    d.gather(full);
    EXPECT_LE(full.bufferedBytes, 4u << 20);
    EXPECT_GT(full.linesDropped, 5000u) << "the flooder's oldest";
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/10.0.0.1"), "");
    EXPECT_NE(told.err().find("cannot write"), std::string::npos);

    // Room for three writes: the three quiet senders' backlogs, though the flooder's waited
    // first; then for one more: a share of the flooder's, what the round may still write.
    gWritesLeft = 3;
    clock.advance(1);
    d.beginRound(clock.now());
    for (const char* q : quiet) {
        const std::string log = testutil::readSenderLog(s.outputdir + "/" + q);
        EXPECT_EQ(testutil::splitCrLf(log).size(), 70u) << q << ": every line, none dropped";
    }
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/10.0.0.9"), "");
    gWritesLeft = 1;
    clock.advance(1);
    d.beginRound(clock.now());
    // A share of up to what the round may still write: its first file to the cut size, and
    // the step to the next file finds the disk full again.
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/10.0.0.9").size(), 1u << 20);

    // Room again for good: the flooder's backlog in the next turns, the quiet ones by
    // themselves again.
    gWritesLeft = -1;
    for (int turn = 0; turn < 10; ++turn) {
        clock.advance(1);
        d.beginRound(clock.now());
    }
    EXPECT_FALSE(d.writesLeft());
    StatsSnapshot after;
    d.gather(after);
    EXPECT_EQ(after.bufferedBytes, 0u);
    const std::string floodLog = testutil::readSenderLog(s.outputdir + "/10.0.0.9");
    EXPECT_EQ(floodLog.size() % 1000, 0u) << "whole lines only";
    EXPECT_EQ(floodLog.size() / 1000 + after.linesDropped, 10000u);
    // A pass of their own again: due 61 s on, before the next entry.
    round(0);
    clock.advance(61);
    round(0);
    EXPECT_EQ(testutil::splitCrLf(testutil::readSenderLog(s.outputdir + "/10.0.0.1")).size(), 71u);
}

// Lines of senders answered once their messages are safe (RELP) are never dropped past the
// memory bound: the journal recorded them and they were answered, or they will be answered once
// in their files. On a full disk the bound takes a flooder's datagrams instead; a directory
// that holds such a line drops nothing (its later datagrams wait with it). Past three quarters
// of the bound the list says so, and RELP is not read; once the lines are written, it is again.
TEST_F(DispatcherTest, LinesOfAnsweredMessagesAreNeverDroppedPastTheMemoryBound) {
    testutil::CapturedReporter told;
    s.reporter = &told.reporter;
    IncomingList list;
    s.messageBuffer = &list;
    Dispatcher d(s, 4u << 20);  // a memory bound of 4 MiB
    d.limitWritesPerRound(4 << 20);
    d.takeTurnsWhenWritesFail();
    testutil::ScopedHooks hooks;
    gWritesLeft = 0;
    hooks->writeFile = roomForSomeWrites;
    uint64_t nextId = 1;
    // `count` lines of 1000 bytes from `from`, one batch.
    const auto batch = [&](const char* from, int count, bool answered, const std::string& tag) {
        MessageBatch b;
        for (int i = 0; i < count; ++i) {
            std::string text = tag + std::to_string(i) + " ";
            text += std::string(998 - 26 - text.size(), 'x');
            b.add(ip(from), text.data(), text.size());
        }
        b.firstId = nextId;
        b.answered = answered;
        nextId += static_cast<uint64_t>(count);
        d.beginRound(clock.now());
        d.dispatch(b, clock.now());
        clock.advance(1);
    };
    for (int k = 0; k < 7; ++k) batch("10.0.0.5", 500, true, "relp" + std::to_string(k) + ".");
    EXPECT_TRUE(list.crowded()) << "3.5 MB of 4 MiB";
    for (int k = 0; k < 6; ++k) batch("10.0.0.9", 500, false, "flood" + std::to_string(k) + ".");
    batch("10.0.0.5", 100, false, "udp.");  // datagrams of the relay's own, after its RELP lines
    StatsSnapshot full;
    d.gather(full);
    EXPECT_GT(full.linesDropped, 1000u) << "the flooder's";
    EXPECT_TRUE(list.crowded());

    gWritesLeft = -1;
    for (int turn = 0; turn < 10; ++turn) {
        clock.advance(1);
        d.beginRound(clock.now());
    }
    StatsSnapshot after;
    d.gather(after);
    EXPECT_EQ(after.bufferedBytes, 0u);
    EXPECT_FALSE(list.crowded());
    const std::vector<std::string> relay =
        testutil::splitCrLf(testutil::readSenderLog(s.outputdir + "/10.0.0.5"));
    ASSERT_EQ(relay.size(), 3600u) << "every line of the relay, none dropped";
    EXPECT_NE(relay.front().find(";relp0.0 "), std::string::npos);
    EXPECT_NE(relay.back().find(";udp.99 "), std::string::npos);
    const size_t flooded =
        testutil::splitCrLf(testutil::readSenderLog(s.outputdir + "/10.0.0.9")).size();
    EXPECT_EQ(flooded + after.linesDropped, 3000u);
}

// Filing by host name: a relay's messages, each in the directory its HOSTNAME gives or, when
// it gives none that may be used, in the relay's; every line keeps the relay's address.
class HostFilingTest : public DispatcherTest {
  protected:
    HostFilingTest() {
        s.directoryRules.byHostname = true;
        s.mymap["192.0.2.9"] = "branch";
        s.directoryRules.hostGroups.push_back(testutil::hostGroup("*.branch.example", "branch"));
    }
    std::string line(const char* from, const std::string& text) {
        return std::string("09-12-2008;18:27;") + from + ";" + text + "\r\n";
    }
    static uint64_t figure(const StatsSnapshot& snapshot, const char* label) {
        for (size_t i = 0; i < kHostnameFigures; ++i)
            if (std::string(hostnameFigureName(i)) == label) return snapshot.hostnames[i];
        ADD_FAILURE() << label;
        return 0;
    }
};

TEST_F(HostFilingTest, EachNameItsDirectoryAndEveryOtherMessageTheRelays) {
    const std::vector<testutil::HostCase> cases = testutil::hostCases();
    StatsSnapshot snapshot;
    {
        Dispatcher d(s);
        for (const testutil::HostCase& c : cases) send(d, "10.0.0.1", c.text);
        d.gather(snapshot);
        testutil::StdoutCapture quiet;
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    std::map<std::string, std::string> expected;  // directory -> its lines
    std::map<std::string, uint64_t> outcomes;
    for (const testutil::HostCase& c : cases) {
        const std::string directory = c.directory.empty() ? "10.0.0.1" : c.directory;
        std::string text;
        logformat::appendEscaped(text, c.text.data(), c.text.size());
        expected[directory] += line("10.0.0.1", text);
        ++outcomes[c.outcome];
    }
    std::vector<std::string> directories;
    for (const auto& entry : expected) {
        directories.push_back(entry.first);
        EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/" + entry.first), entry.second)
            << entry.first;
    }
    EXPECT_EQ(testutil::listNames(s.outputdir), directories);
    ASSERT_TRUE(snapshot.hostnamesShown);
    for (size_t i = 0; i < kHostnameFigures; ++i) {
        const char* label = hostnameFigureName(i);
        EXPECT_EQ(snapshot.hostnames[i], outcomes.count(label) ? outcomes[label] : 0u) << label;
    }
    // The directories' figures: the lines handed to each.
    ASSERT_EQ(snapshot.directories.size(), expected.size());
    for (const DirectoryFigures& f : snapshot.directories)
        EXPECT_EQ(f.lines, testutil::splitCrLf(expected[f.directory]).size()) << f.directory;
}

// 5,000 forged names from one address: the first hostnames_per_address open directories, the
// rest go to the address's, counted, with one line on standard error. Another address counts
// its own, and a new day counts anew.
TEST_F(HostFilingTest, ForgedNamesPastTheCapGoToTheAddresssDirectory) {
    constexpr unsigned kForged = 5000, kCap = 100;
    s.directoryRules.hostnamesPerAddress = kCap;
    StatsSnapshot snapshot;
    std::string said;
    {
        Dispatcher d(s);
        testutil::StdoutCapture quiet;
        testutil::StderrCapture err;
        for (unsigned i = 0; i < kForged; ++i)
            send(d, "10.0.0.66", testutil::rfc3164Text("forged" + std::to_string(i), "x"));
        send(d, "10.0.0.66", testutil::rfc3164Text("forged7", "known"));
        send(d, "10.0.0.2", testutil::rfc3164Text("forged4999", "other address"));
        clock.advance(86400);
        send(d, "10.0.0.66", testutil::rfc3164Text("forged4998", "next day"));
        d.gather(snapshot);
        EXPECT_EQ(d.flushAll(0), 0u);
        said = err.take();
    }
    EXPECT_EQ(figure(snapshot, "name"), kCap + 3);
    EXPECT_EQ(figure(snapshot, "capped"), kForged - kCap);
    EXPECT_EQ(testutil::listNames(s.outputdir).size(), kCap + 3);  // 10.0.0.66, 4999, 4998
    const std::vector<std::string> capped =
        testutil::splitCrLf(testutil::readSenderLog(s.outputdir + "/10.0.0.66"));
    ASSERT_EQ(capped.size(), kForged - kCap);
    EXPECT_NE(capped.front().find(" forged100 "), std::string::npos) << capped.front();
    EXPECT_NE(capped.back().find(" forged4999 "), std::string::npos) << capped.back();
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/forged7"),
              line("10.0.0.66", testutil::rfc3164Text("forged7", "x")) +
                  line("10.0.0.66", testutil::rfc3164Text("forged7", "known")));
    EXPECT_NE(testutil::readSenderLog(s.outputdir + "/forged4999").find(";10.0.0.2;"),
              std::string::npos);
    EXPECT_NE(testutil::readSenderLog(s.outputdir + "/forged4998").find("next day"),
              std::string::npos);
    EXPECT_EQ(said,
              "brindleaf: 10.0.0.66 gave 100 host names today (hostnames_per_address): its "
              "messages with further new names go to " +
                  s.outputdir + "/10.0.0.66/\n");
}

// Where the name's directory would go, something that is no directory: the relay's directory.
TEST_F(HostFilingTest, ANamesPlaceTakenByAFileIsNotUsed) {
    ASSERT_EQ(platform::makeDirectories(s.outputdir + "/"), std::error_code());
    testutil::writeFile(s.outputdir + "/config.xml", "<settings/>");
    StatsSnapshot snapshot;
    {
        Dispatcher d(s);
        send(d, "10.0.0.1", testutil::rfc3164Text("config.xml", "taken"));
        d.gather(snapshot);
        testutil::StdoutCapture quiet;
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    EXPECT_EQ(testutil::readFile(s.outputdir + "/config.xml"), "<settings/>");
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/10.0.0.1"),
              line("10.0.0.1", testutil::rfc3164Text("config.xml", "taken")));
    EXPECT_EQ(figure(snapshot, "taken"), 1u);
}

// A reload switches directory_by: the lines before it stay where they went, those after go by
// the new rule, also for a name seen before (nothing remembered of the old rules is used).
TEST_F(HostFilingTest, AReloadSwitchesTheRuleForTheLinesAfterIt) {
    DirectoryRules byAddress;
    DirectoryRules byName = s.directoryRules;
    byName.hostGroups.clear();
    const std::string one = testutil::rfc5424Text("gw1.branch.example", "one");
    const std::string two = testutil::rfc5424Text("gw1.branch.example", "two");
    const std::string three = testutil::rfc5424Text("gw1.branch.example", "three");
    const std::string four = testutil::rfc5424Text("gw1.branch.example", "four");
    {
        Dispatcher d(s);
        testutil::StdoutCapture quiet;
        send(d, "10.0.0.1", one);  // branch, by its host pattern
        d.regroup(s.mymap, clock.now(), &byAddress);
        send(d, "10.0.0.1", two);  // the relay's
        d.regroup(s.mymap, clock.now(), &byName);
        send(d, "10.0.0.1", three);  // its own: the pattern is gone
        d.regroup({{"10.0.0.1", "relays"}}, clock.now());
        send(d, "10.0.0.1", four);  // the rules kept, the groups new
        EXPECT_EQ(d.flushAll(0), 0u);
    }
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/branch"), line("10.0.0.1", one));
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/10.0.0.1"), line("10.0.0.1", two));
    EXPECT_EQ(testutil::readSenderLog(s.outputdir + "/gw1.branch.example"),
              line("10.0.0.1", three) + line("10.0.0.1", four));
}

}  // namespace
