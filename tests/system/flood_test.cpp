// A sender that floods cannot take the disk, the memory or the journal from the others, on the
// real binary: the flood of the issue made small, on a 16 MB disk of the test's own (root, a
// tmpfs; skipped without), with a day limit and without one; and a hundred thousand senders in
// the statistics file. Senders are bound to 127.0.0.x (or name their 127.1.x.x source per
// datagram) and send to 127.0.0.1 only.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/configured.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/procfs.h"
#include "kit/server.h"

namespace {

using testutil::occurrences;
using testutil::ServerProcess;
using testutil::SteadyLoad;
using testutil::UdpSender;

class Flood : public testutil::ConfiguredServerTest {};

// A hundred thousand senders: the statistics file names stats_max_senders of them, the most
// recently seen, and sums the others as "other".
TEST_F(Flood, AHundredThousandSendersAreNamedUpToStatsMaxSendersAndTheRestSummed) {
    writeConfig("<stats_max_senders>50</stats_max_senders>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    testutil::ManySenders senders(port);
    constexpr unsigned kSenders = 100000;
    for (unsigned i = 0; i < kSenders; ++i) {
        // A line end alone: alive, and no directory to make.
        ASSERT_TRUE(senders.send(i, "\n"));
        if (i % 5000 == 4999) {
            ASSERT_TRUE(server.waitQueueEmpty(port));
        }
    }
    ASSERT_TRUE(server.waitQueueEmpty(port));
    // Once the dispatcher has taken every datagram the receiver read.
    std::map<std::string, std::string> s;
    size_t named = 0;
    uint64_t sum = 0;
    testutil::eventually(
        [&] {
            s = stats(server);
            named = 0;
            sum = 0;
            for (const auto& sample : s) {
                if (sample.first.rfind("brindleaf_sender_datagrams_total{", 0) != 0) continue;
                ++named;
                sum += std::stoull(sample.second);
            }
            return sum == kSenders;
        },
        5000, 50);
    EXPECT_EQ(number(s, "brindleaf_socket_drops_total"), 0u);
    EXPECT_EQ(named, 51u);
    EXPECT_EQ(sum, kSenders);
    EXPECT_EQ(number(s, senderKey("brindleaf_sender_datagrams_total", "other")), kSenders - 50);
    EXPECT_EQ(s.count(senderKey("brindleaf_sender_last_seen_seconds", "other")), 1u);
    EXPECT_EQ(s.count("brindleaf_limited_total{reason=\"rate\"}"), 0u) << "no limit given";
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The flood of the issue, made small: a flooder at 5,000 datagrams of 1 KB a second beside
// three quiet senders at 100 a second, on a 16 MB disk, directory_day_mb 1. The quiet senders
// lose nothing and are in their files without a stop; the journal never leaves the disk; the
// memory stays small; the flooder's drops are counted and told.
TEST_F(Flood, AFloodOnASmallDiskWithADayLimitTakesNothingFromTheQuiet) {
    testutil::SmallDisk disk(dir.file("disk"), "size=16m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    output = disk.file("logs");
    writeConfig("<directory_day_mb>1</directory_day_mb>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    SteadyLoad quiet(port, 3, 300, 1000);
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> flooded{0};
    std::thread flooder([&] {
        UdpSender sender("127.0.0.9", port);
        const std::string text(1000, 'F');
        const auto begin = std::chrono::steady_clock::now();
        while (flooding.load()) {
            // 5 a millisecond
            const auto due = begin + std::chrono::microseconds(200 * flooded.load());
            if (std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_until(due);
                continue;
            }
            if (sender.send(text)) flooded.fetch_add(1);
        }
    });
    quiet.start();
    long peakKb = 0;
    for (int i = 0; i < 25; ++i) {
        platform::sleepMs(100);
        peakKb = std::max(peakKb, testutil::vmRssKb(server.pid()));
    }
    flooding.store(false);
    flooder.join();
    quiet.stop();
    ASSERT_TRUE(server.waitQueueEmpty(port));
    EXPECT_GT(flooded.load(), 8000u);
    EXPECT_LT(peakKb, 256 * 1024) << "kB";
    // Written without a stop or a SIGHUP: the journal, short of room, had them written.
    std::map<std::string, std::string> s = stats(server);
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(testutil::eventually(
        [&] {
            for (unsigned k = 0; k < quiet.senders(); ++k)
                if (linesOf(SteadyLoad::address(k)) < quiet.sent(k)) return false;
            return true;
        },
        5000));
    for (unsigned k = 0; k < quiet.senders(); ++k) {
        const testutil::LoadTally tally = testutil::tallyLoad(
            testutil::readSenderLog(logs() + "/" + SteadyLoad::address(k)), k, quiet.sent(k));
        EXPECT_TRUE(tally.perfect()) << SteadyLoad::address(k) << ": " << tally.describe();
    }
    const std::string flood = testutil::readSenderLog(logs() + "/127.0.0.9");
    EXPECT_LE(flood.size(), 1u << 20);
    EXPECT_GT(flood.size(), (1u << 20) - 2000);
    s = stats(server);
    EXPECT_EQ(number(s, "brindleaf_limited_total{reason=\"day_limit\"}"),
              flooded.load() - testutil::splitCrLf(flood).size());
    EXPECT_EQ(number(s, senderKey("brindleaf_sender_limited_total", "127.0.0.9", "day_limit")),
              flooded.load() - testutil::splitCrLf(flood).size());
    EXPECT_EQ(server.stop(), 0) << server.err();
    const std::string err = server.err();
    EXPECT_EQ(occurrences(err, "journal:"), 0u) << err;
    EXPECT_EQ(occurrences(err, "/127.0.0.9/ reached its limit of 1 MiB"), 1u) << err;
    EXPECT_EQ(occurrences(err, "reached its limit"), 1u) << err;
}

// The same flood without limits fills the disk: the journal stops (one line) and, once the
// flooder's files are removed, comes back by itself (one line); the quiet senders' lines of
// the time it was out go in first. A SIGKILL after that and a new start lose nothing of them.
TEST_F(Flood, WithoutLimitsTheJournalComesBackWhenRoomDoesAndAKillLosesNothingQuiet) {
    testutil::SmallDisk disk(dir.file("disk"), "size=16m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    output = disk.file("logs");
    writeConfig("");
    std::vector<uint64_t> sent;
    {
        ServerProcess server({"-fs", "256"}, dir.path());
        ASSERT_TRUE(server.waitListening(port)) << server.err();
        SteadyLoad quiet(port, 3, 300, 200);
        std::atomic<bool> flooding{true};
        std::thread flooder([&] {
            UdpSender sender("127.0.0.9", port);
            const std::string text(1000, 'F');
            uint64_t n = 0;
            const auto begin = std::chrono::steady_clock::now();
            while (flooding.load()) {
                std::this_thread::sleep_until(begin + std::chrono::microseconds(200 * n));
                n += sender.send(text) ? 1 : 0;
            }
        });
        quiet.start();
        const bool out = testutil::eventually(
            [&] { return server.err().find("journal: cannot write") != std::string::npos; }, 15000,
            20);
        flooding.store(false);
        flooder.join();
        ASSERT_TRUE(out) << server.err();
        platform::sleepMs(500);
        // Room again: the flooder's files go.
        for (const std::string& name : testutil::listNames(output + "/127.0.0.9"))
            unlink((output + "/127.0.0.9/" + name).c_str());
        ASSERT_TRUE(testutil::eventually(
            [&] { return server.err().find(" again; the ") != std::string::npos; }, 10000, 20))
            << server.err();
        std::vector<uint64_t> beforeRoom;
        for (unsigned k = 0; k < quiet.senders(); ++k) beforeRoom.push_back(quiet.sent(k));
        // What the quiet senders sent while the journal was out is in their files.
        ASSERT_TRUE(testutil::eventually(
            [&] {
                for (unsigned k = 0; k < quiet.senders(); ++k)
                    if (linesOf(SteadyLoad::address(k)) < beforeRoom[k]) return false;
                return true;
            },
            10000, 50));
        platform::sleepMs(300);
        quiet.stop();
        ASSERT_TRUE(server.waitQueueEmpty(port));
        for (unsigned k = 0; k < quiet.senders(); ++k) sent.push_back(quiet.sent(k));
        // The kill comes once the server has taken every message in (a datagram read but not
        // yet recorded is lost with the process, as ever).
        ASSERT_TRUE(testutil::eventually(
            [&] {
                const std::map<std::string, std::string> s = stats(server);
                for (unsigned k = 0; k < quiet.senders(); ++k)
                    if (number(s, senderKey("brindleaf_sender_datagrams_total",
                                            SteadyLoad::address(k))) != sent[k])
                        return false;
                return true;
            },
            10000, 50));
        const std::string err = server.err();
        EXPECT_EQ(occurrences(err, "journal: cannot write"), 1u) << err;
        EXPECT_EQ(occurrences(err, " again; the "), 1u) << err;
        EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    }
    // The next start replays what the files lack, the flooder's lines that the journal still
    // held among them (their files were removed): on a slow machine they may fill the disk
    // again, and the quiet senders' lines behind them then stay in the journal, which the
    // start says. Once the flooder's files are removed again, the start after that writes them.
    const auto allQuietLines = [&] {
        for (unsigned k = 0; k < sent.size(); ++k) {
            const testutil::LoadTally tally = testutil::tallyLoad(
                testutil::readSenderLog(logs() + "/" + SteadyLoad::address(k)), k, sent[k]);
            if (!tally.perfect()) return SteadyLoad::address(k) + ": " + tally.describe();
        }
        return std::string();
    };
    std::string told;
    for (int start = 0; start < 2; ++start) {
        ServerProcess next({"-fs", "256"}, dir.path());
        ASSERT_TRUE(next.waitListening(port)) << next.err();
        EXPECT_EQ(next.stop(), 0) << next.err();
        told += next.err();
        const std::string missing = allQuietLines();
        if (start == 0 && !missing.empty()) {
            EXPECT_NE(told.find("could not be written; they stay in the journal"),
                      std::string::npos)
                << missing << "\n"
                << told;
        }
        for (const std::string& name : testutil::listNames(output + "/127.0.0.9"))
            unlink((output + "/127.0.0.9/" + name).c_str());
    }
    EXPECT_EQ(allQuietLines(), "") << told;
}

}  // namespace
