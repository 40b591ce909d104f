// The journal and recovery, in process: a run is cut off by destroying its objects without the
// orderly stop (what a SIGKILL leaves on disk), the journal is damaged as a power cut or a
// careless hand would, and recovery must write every line the files lack exactly once.
#include "flow/Recovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Crc32c.h"
#include "flow/Dispatcher.h"
#include "journal/Journal.h"
#include "journal/JournalFormat.h"
#include "journal/JournalState.h"
#include "kit/clock.h"
#include "kit/cutrun.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/hostnames.h"
#include "kit/logs.h"
#include "kit/scoped.h"

namespace {

using testutil::fileExists;
using testutil::listNames;
using testutil::occurrences;
using testutil::readFile;

const time_t kNoon = testutil::localTimeOf(2008, 3, 5, 12, 0, 0);
// A segment's file is made at its full size; what follows its records is zeros.
constexpr size_t kSegmentFileBytes = 32u << 20;

uint32_t address(const char* dotted) {
    struct in_addr a {};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// A run cut off at noon (see testutil::CutRun); end() leaves everything as a kill would.
class CutRun : public testutil::CutRun {
  public:
    CutRun(const std::string& outputdir, int cutSize, const Limits& limits = Limits())
        : testutil::CutRun(outputdir, cutSize, kNoon, limits) {}
    void send(const std::string& tag, int first, int count, time_t at = kNoon,
              const std::string& sender = "10.0.0.7") {
        testutil::CutRun::send(tag, first, count, at, sender);
    }
    // A reload that gives the sender a group: what it holds is written first.
    void regroup(const std::map<std::string, std::string>& groups) {
        testutil::CutRun::regroup(groups);
    }
};

std::string line(const std::string& text) {
    return "05-03-2008;12:00;10.0.0.7;" + text + "\r\n";
}
std::string lines(const std::string& tag, int first, int count) {
    std::string all;
    for (int n = first; n < first + count; ++n) all += line(tag + " " + std::to_string(n));
    return all;
}

class RecoveryTest : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    std::string journalDir() const { return logs() + "/.journal/"; }
    std::string senderLog() const { return testutil::readSenderLog(logs() + "/10.0.0.7"); }
    // Runs recovery; returns what it said on standard error.
    std::string recover(size_t expectLeft = 0) {
        testutil::StderrCapture err;
        testutil::StdoutCapture out;
        EXPECT_EQ(recoverJournal(logs(), Reporter::standard(), 0), expectLeft);
        return err.take();
    }
    std::string segment() const {
        for (const std::string& name : listNames(journalDir()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0)
                return journalDir() + name;
        return "";
    }
    void SetUp() override { ASSERT_EQ(mkdir(logs().c_str(), 0750), 0); }
};

TEST_F(RecoveryTest, WritesWhatTheFilesLackOnceWhereverTheRunStopped) {
    const struct {
        const char* name;
        int passes;  // passes run among the three sends
    } cases[] = {{"nothing written", 0}, {"all written", 3}, {"some written", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        {
            CutRun run(logs(), 1000);
            for (int k = 0; k < 3; ++k) {
                run.send("part" + std::to_string(k), 0, 20);
                if (k < c.passes) run.pass();
            }
        }  // killed
        EXPECT_EQ(recover(), "");
        EXPECT_EQ(senderLog(),
                  lines("part0", 0, 20) + lines("part1", 0, 20) + lines("part2", 0, 20));
        EXPECT_FALSE(fileExists(journalDir())) << "a recovered journal is removed";
        // A second start finds nothing more to do.
        EXPECT_EQ(recover(), "");
        EXPECT_EQ(senderLog().size(), 3 * lines("part0", 0, 20).size());
    }
}

// A reload moved the sender into a group, then the run was killed: what came after the reload
// is replayed into the group's directory, what came before stays where it was written.
TEST_F(RecoveryTest, ARunKilledAfterAReloadIsReplayedUnderTheNewGroups) {
    for (const int after : {20, 0}) {
        SCOPED_TRACE(std::to_string(after) + " messages after the reload");
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        {
            CutRun run(logs(), 100000);
            run.send("before", 0, 20);
            run.regroup({{"10.0.0.7", "moved"}});
            if (after > 0) run.send("after", 0, after);
        }  // killed
        EXPECT_EQ(recover(), "");
        EXPECT_EQ(senderLog(), lines("before", 0, 20));
        EXPECT_EQ(testutil::readSenderLog(logs() + "/moved"), lines("after", 0, after));
    }
}

// The group the reload moves the sender into was there already, its buffer empty and its slot
// told before the sender's last lines: a replay must not take those lines (written into the
// sender's own directory before the reload) into the group's as well.
TEST_F(RecoveryTest, AReloadIntoAnIdleGroupReplaysNoEarlierLineThere) {
    {
        CutRun run(logs(), 100000);
        run.regroup({{"10.0.0.8", "g"}});
        run.send("idle", 0, 1, kNoon, "10.0.0.8");
        run.pass();  // g's slot: everything up to here is written
        run.send("before", 0, 5);
        run.regroup({{"10.0.0.8", "g"}, {"10.0.0.7", "g"}});
        run.send("after", 0, 2);
    }  // killed
    EXPECT_EQ(recover(), "");
    EXPECT_EQ(senderLog(), lines("before", 0, 5));
    EXPECT_EQ(testutil::readSenderLog(logs() + "/g"),
              "05-03-2008;12:00;10.0.0.8;idle 0\r\n" + lines("after", 0, 2));
}

DirectoryRules byHostname(unsigned cap = 1000) {
    DirectoryRules rules;
    rules.byHostname = true;
    rules.hostnamesPerAddress = cap;
    return rules;
}

std::string relayed(const std::string& host, const std::string& text) {
    return testutil::rfc3164Text(host, text);
}
std::string relayedLine(const std::string& host, const std::string& text) {
    return "05-03-2008;12:00;10.0.0.66;" + relayed(host, text) + "\r\n";
}

// A run that files by host name, killed wherever it stopped: each host's lines once, in its
// directory, those without a name in the relay's.
TEST_F(RecoveryTest, ARunFilingByHostNameIsReplayedIntoEachHostsDirectory) {
    for (const int passes : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(passes) + " passes");
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        std::map<std::string, std::string> expected;
        {
            // 1000 bytes: each directory's lines are cut across files.
            testutil::CutRun run(logs(), 1000, kNoon, byHostname());
            for (int k = 0; k < 3; ++k) {
                std::vector<std::string> texts;
                for (int n = 0; n < 30; ++n) {
                    const std::string host = n % 3 == 2 ? "../up" : "gw" + std::to_string(n % 3);
                    const std::string text = "part" + std::to_string(k) + " " + std::to_string(n);
                    texts.push_back(relayed(host, text));
                    expected[n % 3 == 2 ? "10.0.0.66" : host] += relayedLine(host, text);
                }
                run.sendTexts(texts, kNoon, "10.0.0.66");
                if (k < passes) run.pass();
            }
        }  // killed
        EXPECT_EQ(recover(), "");
        std::vector<std::string> directories;
        for (const auto& entry : expected) {
            directories.push_back(entry.first);
            EXPECT_EQ(testutil::readSenderLog(logs() + "/" + entry.first), entry.second)
                << entry.first;
        }
        EXPECT_EQ(listNames(logs()), directories);
    }
}

// The messages that filled 10.0.0.66's tally are no longer in the journal (their segment went
// once the files held them) when the run is killed: the replay must still refuse gw3 and gw4
// as the run did, not open their directories (gw3's line, written into the relay's directory
// before the kill, would then be there twice).
TEST_F(RecoveryTest, AReplayRefusesTheNamesTheRunsCapRefused) {
    const std::string padding(16 << 10, 'p');
    {
        testutil::CutRun run(logs(), 1 << 30, kNoon, byHostname(2));
        run.sendTexts({relayed("gw1", "one"), relayed("gw2", "one")}, kNoon, "10.0.0.66");
        // Five segments' worth from a sender without header, written as it goes, a second
        // apart: the horizon passes the first segment, which leaves the journal.
        for (int k = 1; k <= 5; ++k) {
            run.sendTexts(std::vector<std::string>(1100, padding), kNoon + k, "10.0.0.5");
            run.pass();
        }
        run.sendTexts({relayed("gw3", "one"), relayed("gw1", "two")}, kNoon + 6, "10.0.0.66");
        run.pass();
        run.sendTexts({relayed("gw4", "one")}, kNoon + 7, "10.0.0.66");
    }  // killed
    uint64_t generation = 0, seq = 0;
    for (const std::string& name : listNames(journalDir()))
        ASSERT_FALSE(journal::parseSegmentName(name, generation, seq) && seq == 1) << name;
    EXPECT_EQ(recover(), "");
    const std::string at6 = "05-03-2008;12:00;10.0.0.66;";
    EXPECT_EQ(testutil::readSenderLog(logs() + "/10.0.0.66"),
              at6 + relayed("gw3", "one") + "\r\n" + at6 + relayed("gw4", "one") + "\r\n");
    EXPECT_EQ(testutil::readSenderLog(logs() + "/gw1"),
              relayedLine("gw1", "one") + at6 + relayed("gw1", "two") + "\r\n");
    EXPECT_EQ(listNames(logs()), (std::vector<std::string>{"10.0.0.5", "10.0.0.66", "gw1", "gw2"}));
}

// A reload changed the rules; the run was killed after it. The lines before the reload were
// all written by its rules, which the replay does not have: it passes over them instead of
// filing them again by the new ones (into gw1.branch.example/, which the run never made).
TEST_F(RecoveryTest, LinesBeforeAReloadOfTheRulesAreNotFiledAgain) {
    DirectoryRules grouped = byHostname();
    grouped.hostGroups = {testutil::hostGroup("*.branch.example", "branch")};
    const DirectoryRules byAddress;
    {
        testutil::CutRun run(logs(), 100000, kNoon, grouped);
        run.sendTexts({relayed("gw1.branch.example", "before")}, kNoon, "10.0.0.66");
        run.regroup({}, &byAddress);
        run.sendTexts({relayed("gw1.branch.example", "between")}, kNoon, "10.0.0.66");
        const DirectoryRules ungrouped = byHostname();
        run.regroup({}, &ungrouped);
        run.sendTexts({relayed("gw2.example", "after")}, kNoon, "10.0.0.66");
    }  // killed
    EXPECT_EQ(recover(), "");
    EXPECT_EQ(testutil::readSenderLog(logs() + "/branch"),
              relayedLine("gw1.branch.example", "before"));
    EXPECT_EQ(testutil::readSenderLog(logs() + "/10.0.0.66"),
              relayedLine("gw1.branch.example", "between"));
    EXPECT_EQ(testutil::readSenderLog(logs() + "/gw2.example"),
              relayedLine("gw2.example", "after"));
    EXPECT_EQ(listNames(logs()), (std::vector<std::string>{"10.0.0.66", "branch", "gw2.example"}));
}

// Segment files the files have caught up with are used again, and hold the bytes of their
// lap before behind the last record of this one. Those must read as the segment's end: read
// as damage, they would set aside every segment that follows, with its messages.
TEST_F(RecoveryTest, SegmentsUsedAgainAreReadToTheEndOfTheirNewRecords) {
    const std::string tag(990, 'r');
    constexpr int kSends = 72;      // 72 x 2000 x ~1 KiB: four and more segments of 32 MiB,
    constexpr int kPerSend = 2000;  // the first ones used again by the later ones
    std::string expected;
    {
        CutRun run(logs(), 1 << 30);
        for (int k = 0; k < kSends; ++k) {
            const std::string t = tag + std::to_string(k % 10);
            // A second apart: the journal hears once a second how far the files have got.
            // Records of unlike sizes, as batches have: a lap's record boundaries do not fall
            // where the lap before had its own.
            run.send(t, 0, kPerSend + 7 * k, kNoon + k / 2);
            if (k < kSends - 10) run.pass();  // the last ten only in the journal
            expected += lines(t, 0, kPerSend + 7 * k);
        }
    }  // killed
    EXPECT_EQ(recover(), "") << "no damage";
    const std::string log = senderLog();
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected);
}

// directory_day_mb: wherever a run is killed, even inside a write, its replay leaves the
// files as the run would have left them had it gone on (the same run stopped in order is the
// oracle): no line it kept is dropped, none it dropped is kept, also across a reload that
// changed the limit.
TEST_F(RecoveryTest, TheDayLimitDecidesEachReplayedLineAsTheRunThatReceivedItDid) {
    constexpr uint64_t kMiB = 1 << 20;
    // Batches of 100 texts of 10 to 1000 bytes, about 55 KB each: 1 MiB in some 20 batches.
    const auto batch = [](int k) {
        std::vector<std::string> texts;
        std::mt19937 random(static_cast<unsigned>(k));
        for (int i = 0; i < 100; ++i)
            texts.push_back("b" + std::to_string(k) + "." + std::to_string(i) + " " +
                            std::string(10 + random() % 990, static_cast<char>('a' + k % 26)));
        return texts;
    };
    struct Case {
        const char* what;
        int batches;
        int passEvery;  // 0: none
        int reloadAt;   // before this batch the limit becomes reloadMiB
        uint64_t startMiB, reloadMiB;
        int cutInsideAWrite;  // bytes of the next write that reached the file
    } cases[] = {
        {"passes now and then, killed", 30, 4, -1, 1, 0, 0},
        {"killed inside a write", 21, 8, -1, 1, 0, 5000},
        {"a reload lowers the limit", 40, 5, 12, 2, 1, 0},
        {"a reload raises it past the lines dropped", 31, 4, 25, 1, 2, 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = [&](const std::string& output, bool kill) {
            testutil::removeTree(output);
            ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
            Limits limits;
            limits.all.directoryDayMiB = c.startMiB;
            CutRun cut(output, 256 << 10, limits);
            for (int k = 0; k < c.batches; ++k) {
                if (k == c.reloadAt) {
                    limits.all.directoryDayMiB = c.reloadMiB;
                    cut.setLimits(limits);
                }
                cut.sendTexts(batch(k), kNoon);
                if (c.passEvery > 0 && k % c.passEvery == c.passEvery - 1) cut.pass();
            }
            if (!kill) {
                EXPECT_EQ(cut.stop(), 0u);
            }
        };
        const std::string oracle = dir.file("oracle");
        run(oracle, false);
        run(logs(), true);
        const std::vector<std::string> files = testutil::senderLogFiles(logs() + "/10.0.0.7");
        ASSERT_FALSE(files.empty());
        if (c.cutInsideAWrite > 0) {
            // What a kill inside the next write would have left: its first bytes in the file it
            // goes on in (the last one, or the next when the last is whole).
            std::string name = files.back();
            if (readFile(logs() + "/10.0.0.7/" + name).size() ==
                readFile(oracle + "/10.0.0.7/" + name).size()) {
                const std::vector<std::string> all = testutil::senderLogFiles(oracle + "/10.0.0.7");
                const auto at = std::find(all.begin(), all.end(), name);
                ASSERT_TRUE(at != all.end() && at + 1 != all.end()) << name;
                name = *(at + 1);
            }
            const std::string last = logs() + "/10.0.0.7/" + name;
            const std::string whole = readFile(oracle + "/10.0.0.7/" + name);
            const std::string now = readFile(last);
            ASSERT_GT(whole.size(), now.size() + 1);
            const size_t cut = std::min<size_t>(static_cast<size_t>(c.cutInsideAWrite),
                                                whole.size() - now.size() - 1);
            testutil::writeFile(last, whole.substr(0, now.size() + cut));
        }
        EXPECT_EQ(recover().find("journal:"), std::string::npos);
        const std::string expected = testutil::readSenderLog(oracle + "/10.0.0.7");
        const std::string got = senderLog();
        EXPECT_LE(got.size(), std::max(c.startMiB, c.reloadMiB) * kMiB);
        EXPECT_GT(expected.size(),
                  std::min(c.startMiB, c.reloadMiB ? c.reloadMiB : 99) * kMiB - 2000);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the replay decided otherwise than the run";
    }
}

// A kill inside the write that takes the day's series to its limit: the bytes the file holds
// past its slot are the replayed lines' own, counted once.
//   limit 1048576, 1045000 written, three lines of 1000 kept and seven dropped; 2900 bytes of
//   the last write in the file: counted twice, the first replayed line would pass the limit.
TEST_F(RecoveryTest, AWriteCutOffAtTheDayLimitIsCountedOnce) {
    Limits limits;
    limits.all.directoryDayMiB = 1;
    // 26 bytes of stamp and sender, 972 of text, CR LF: lines of 1000 bytes.
    const auto texts = [](const char* tag, int count) {
        std::vector<std::string> all;
        for (int i = 0; i < count; ++i) {
            std::string text = std::string(tag) + std::to_string(i) + " ";
            all.push_back(text + std::string(972 - text.size(), 'x'));
        }
        return all;
    };
    const auto run = [&](const std::string& output, bool kill) {
        testutil::removeTree(output);
        ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
        CutRun cut(output, 4 << 20, limits);
        cut.sendTexts(texts("early", 1045), kNoon);
        cut.pass();
        cut.sendTexts(texts("late", 10), kNoon);
        if (!kill) {
            EXPECT_EQ(cut.stop(), 0u);
        }
    };
    const std::string oracle = dir.file("oracle");
    run(oracle, false);
    run(logs(), true);
    const std::string file = "/10.0.0.7/log05032008.0.csv";
    const std::string whole = readFile(oracle + file);
    ASSERT_EQ(whole.size(), 1048000u);
    testutil::writeFile(logs() + file, whole.substr(0, 1045000 + 2900));
    EXPECT_EQ(recover().find("journal:"), std::string::npos);
    EXPECT_TRUE(readFile(logs() + file) == whole);
}

// Filing by host name with day limits: each host's directory is a directory like any other,
// with the settings' limit, a host group's directory with its group's. A run killed wherever it
// stopped is replayed as the run stopped in order there (the oracle) left the files: each line
// in the directory the run filed it in, and of each directory's day the lines it kept, none it
// dropped. The kills fall where the replayed batches take directories past their limits, and
// across a reload that changed them.
TEST_F(RecoveryTest, DayLimitsOfHostDirectoriesAreReplayedAsTheRunDecidedThem) {
    constexpr uint64_t kMiB = 1 << 20;
    DirectoryRules rules = byHostname();
    rules.hostGroups = {testutil::hostGroup("*.branch.example", "branch")};
    const char* const hosts[] = {"gw1", "gw2", "x.branch.example", "y.branch.example", "app:"};
    // A relay's batch of 100 messages of 500 to 1000 bytes, about 78 KB, over the hosts: some
    // 16 KB a batch for each of gw1, gw2 and the relay's own directory, 31 KB for the branch's.
    const auto batch = [&hosts](int k) {
        std::vector<std::string> texts;
        std::mt19937 random(static_cast<unsigned>(k));
        for (int i = 0; i < 100; ++i)
            texts.push_back(
                relayed(hosts[random() % 5], "b" + std::to_string(k) + "." + std::to_string(i) +
                                                 " " + std::string(500 + random() % 500, 'h')));
        return texts;
    };
    const auto run = [&](const std::string& output, int batches, bool kill) {
        testutil::removeTree(output);
        ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
        Limits limits;
        limits.all.directoryDayMiB = 1;
        limits.groups["branch"].directoryDayMiB = 2;
        testutil::CutRun cut(output, 256 << 10, kNoon, rules, limits);
        for (int k = 0; k < batches; ++k) {
            if (k == 100) {
                // gw1 and gw2 get room again; the relay's own directory none.
                limits.all.directoryDayMiB = 2;
                limits.groups["10.0.0.66"].directoryDayMiB = 1;
                cut.setLimits(limits);
            }
            cut.sendTexts(batch(k), kNoon, "10.0.0.66");
            if (k % 20 == 19) cut.pass();
        }
        if (!kill) {
            EXPECT_EQ(cut.stop(), 0u);
        }
    };
    // Killed after: 60..74 replayed (the first limits reached near 67), 100..114 (the reload
    // at 100), 160..174 (gw1 and gw2 reach 2 MiB near 167).
    for (const int batches : {75, 115, 175}) {
        SCOPED_TRACE(batches);
        const std::string oracle = dir.file("oracle");
        run(oracle, batches, false);
        run(logs(), batches, true);
        EXPECT_EQ(recover().find("journal:"), std::string::npos);
        const std::vector<std::string> directories = listNames(oracle);
        EXPECT_EQ(directories, (std::vector<std::string>{"10.0.0.66", "branch", "gw1", "gw2"}));
        EXPECT_EQ(listNames(logs()), directories);
        for (const std::string& d : directories) {
            SCOPED_TRACE(d);
            const std::string expected = testutil::readSenderLog(oracle + "/" + d);
            const std::string got = testutil::readSenderLog(logs() + "/" + d);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "the replay decided otherwise than the run";
        }
        const uint64_t gw1 = testutil::readSenderLog(oracle + "/gw1").size();
        const uint64_t relay = testutil::readSenderLog(oracle + "/10.0.0.66").size();
        const uint64_t branch = testutil::readSenderLog(oracle + "/branch").size();
        EXPECT_GT(relay, kMiB - 2000) << "its limit reached";
        EXPECT_LE(relay, kMiB);
        EXPECT_GT(branch, 2 * kMiB - 2000) << "its group's limit reached";
        EXPECT_LE(branch, 2 * kMiB);
        EXPECT_LE(gw1, (batches > 100 ? 2 : 1) * kMiB);
        if (batches == 175) {
            EXPECT_GT(gw1, 2 * kMiB - 2000) << "its limit after the reload reached";
        }
    }
}

// A disk that log files fill (a tmpfs of 16 MB: segments of 1 MiB, two made ready ahead): the
// journal goes on in the spares it made ready, stops with one line once they are used, and
// comes back with one line when room returns, the next segment naming the stretch it did not
// record. A kill after that: the replay writes what was recorded on both sides of the stretch;
// of the stretch itself, only what reached the files before the kill is there.
TEST_F(RecoveryTest, AJournalOutOfRoomComesBackAndWhatItRecordedOnBothSidesIsReplayed) {
    testutil::SmallDisk disk(dir.file("disk"), "size=16m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string output = disk.file("logs");
    ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
    const auto texts = [](const std::string& tag, int first, int count) {
        std::vector<std::string> all;
        for (int n = first; n < first + count; ++n)
            all.push_back(tag + " " + std::to_string(n) + " " + std::string(900, 'x'));
        return all;
    };
    const auto logLines = [&texts](const std::string& tag, int first, int count) {
        std::string all;
        for (const std::string& text : texts(tag, first, count)) all += line(text);
        return all;
    };
    std::string told;
    {
        testutil::StderrCapture capture;
        {
            CutRun run(output, 1 << 30);
            run.journal().retryEvery(0);
            run.sendTexts(texts("before", 0, 500), kNoon);
            run.pass();
            ASSERT_TRUE(disk.fill());
            for (int k = 0; k < 40; ++k) run.sendTexts(texts("during", 100 * k, 100), kNoon);
            EXPECT_FALSE(run.journal().recording());
            disk.unfill();
            for (int k = 0; k < 5; ++k) run.sendTexts(texts("after", 100 * k, 100), kNoon);
            EXPECT_TRUE(run.journal().recording());
        }  // killed
        told = capture.take();
    }
    EXPECT_EQ(occurrences(told, "journal: cannot write"), 1u) << told;
    EXPECT_EQ(occurrences(told, "messages are held in memory only until it can write again"), 1u);
    EXPECT_EQ(occurrences(told, " again; the "), 1u) << told;
    EXPECT_EQ(occurrences(told, "messages received meanwhile were held in memory only"), 1u);

    std::string recovery;
    {
        testutil::StderrCapture err;
        testutil::StdoutCapture out;
        EXPECT_EQ(recoverJournal(output, Reporter::standard(), 0), 0u);
        recovery = err.take();
    }
    EXPECT_EQ(recovery.find("journal:"), std::string::npos) << recovery;
    const std::string log = testutil::readSenderLog(output + "/10.0.0.7");
    const std::string before = logLines("before", 0, 500);
    const std::string after = logLines("after", 0, 500);
    ASSERT_GT(log.size(), before.size() + after.size());
    EXPECT_TRUE(log.compare(0, before.size(), before) == 0);
    EXPECT_TRUE(log.compare(log.size() - after.size(), after.size(), after) == 0);
    const std::string during = log.substr(before.size(), log.size() - before.size() - after.size());
    const size_t recorded = testutil::splitCrLf(during).size();
    EXPECT_GT(recorded, 1000u);
    EXPECT_LT(recorded, 4000u);
    EXPECT_TRUE(during == logLines("during", 0, static_cast<int>(recorded)))
        << "the stretch recorded, whole and in order";
}

TEST_F(RecoveryTest, CutsFallWhereTheRunWouldHavePutThem) {
    {
        CutRun run(logs(), 100);  // 31-byte lines
        run.send("a", 0, 2);
        run.pass();           // file 0: 62 bytes
        run.send("b", 0, 3);  // 93 bytes buffered, within the limit: no write-out
    }
    recover();
    // The pass the run did not live to make: 38 bytes complete file 0, 55 go into file 1.
    const std::string dirPath = logs() + "/10.0.0.7/";
    EXPECT_EQ(readFile(dirPath + "log05032008.0.csv").size(), 100u);
    EXPECT_EQ(readFile(dirPath + "log05032008.1.csv").size(), 55u);
    EXPECT_EQ(senderLog(), lines("a", 0, 2) + lines("b", 0, 3));
}

std::error_code fullDisk(const std::string&) {
    return platform::errnoCode(ENOSPC);
}

// A disk that refuses the lines at recovery: the journal keeps them (with the slots recovery
// moved on), and the next start writes each of them once.
TEST_F(RecoveryTest, ARecoveryThatCannotWriteKeepsTheJournalForTheNextStart) {
    {
        CutRun run(logs(), 1000);
        run.send("x", 0, 10);
        run.pass();
        run.send("y", 0, 10);
    }
    {
        testutil::ScopedHooks hooks;
        hooks->writeFile = fullDisk;
        const std::string err = recover(10);
        EXPECT_NE(err.find("10 lines of an earlier run could not be written"), std::string::npos)
            << err;
    }
    EXPECT_EQ(recover(), "");
    EXPECT_EQ(senderLog(), lines("x", 0, 10) + lines("y", 0, 10));
}

// A directory that could not be made (a file lay where it belongs) leaves a slot that names
// no file; its lines stay in the journal, and once the directory can be made, recovery writes
// each of them once into a series begun there.
TEST_F(RecoveryTest, ARotatorWithoutAFileIsRecoveredIntoANewSeries) {
    const std::string blocker = logs() + "/10.0.0.7";
    testutil::writeFile(blocker, "in the way");
    {
        testutil::StdoutCapture quiet;
        testutil::StderrCapture err;
        CutRun run(logs(), 1000);
        run.send("held", 0, 10);
        run.pass();
        run.send("held", 10, 10);
        run.pass();
        EXPECT_NE(err.take().find("cannot make the directory " + blocker + "/"), std::string::npos);
    }  // killed
    std::string state;
    for (const std::string& name : listNames(journalDir()))
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".state") == 0) state = name;
    const std::map<std::string, SlotState> slots = journal::readSlots(journalDir() + state);
    ASSERT_EQ(slots.count("10.0.0.7"), 1u);
    EXPECT_EQ(slots.at("10.0.0.7").date, "") << "no file";
    ASSERT_EQ(unlink(blocker.c_str()), 0);
    EXPECT_EQ(recover(), "");
    EXPECT_EQ(senderLog(), lines("held", 0, 20));
    EXPECT_EQ(listNames(logs() + "/10.0.0.7"), std::vector<std::string>{"log05032008.0.csv"});
}

// Damage as a power cut or a careless hand leaves it: everything before it is recovered, the
// rest kept aside under another name with its size reported.
TEST_F(RecoveryTest, ADamagedJournalIsReadUpToTheDamage) {
    // Ten records of three messages each; record k starts at offsets[k].
    const size_t header = sizeof(journal::SegmentHeader);
    std::vector<size_t> offsets;
    size_t at = header;
    for (int k = 0; k < 10; ++k) {
        offsets.push_back(at);
        const std::string texts = "r" + std::to_string(k) + " 0" + "r" + std::to_string(k) + " 1" +
                                  "r" + std::to_string(k) + " 2";
        at += sizeof(journal::RecordHeader) + 3 * sizeof(MessageBatch::Item) + texts.size();
    }
    const size_t end = at;
    const std::string foreign = "not a record at all, but not zeros either";
    std::mt19937 random(7);
    const size_t insideRecord4 = offsets[4] + 1 + random() % (offsets[5] - offsets[4] - 1);
    const struct {
        const char* name;
        std::function<void(const std::string& seg)> damage;
        int recordsKept;
        size_t bytesAside;
    } cases[] = {
        {"cut inside a record", [&](const std::string& s) { truncate(s.c_str(), insideRecord4); },
         4, insideRecord4 - offsets[4]},
        {"cut at a record's end", [&](const std::string& s) { truncate(s.c_str(), offsets[7]); }, 7,
         0},
        {"cut inside the header", [&](const std::string& s) { truncate(s.c_str(), 20); }, 0, 20},
        {"flipped byte",
         [&](const std::string& s) {
             std::string bytes = readFile(s);
             bytes[insideRecord4] = static_cast<char>(bytes[insideRecord4] ^ 0x20);
             testutil::writeFile(s, bytes);
         },
         4, kSegmentFileBytes - offsets[4]},
        {"foreign bytes after the end",
         [&](const std::string& s) {
             std::string bytes = readFile(s);
             bytes.replace(end, foreign.size(), foreign);
             testutil::writeFile(s, bytes);
         },
         10, kSegmentFileBytes - end},
        {"empty file", [&](const std::string& s) { truncate(s.c_str(), 0); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        {
            CutRun run(logs(), 1 << 20);
            for (int k = 0; k < 10; ++k) run.send("r" + std::to_string(k), 0, 3);
        }
        const std::string seg = segment();
        // The segment's records, then zeros to its fixed size.
        const std::string bytes = readFile(seg);
        ASSERT_GT(bytes.size(), end);
        ASSERT_EQ(bytes.find_first_not_of('\0', end), std::string::npos);
        c.damage(seg);
        const std::string err = recover();
        std::string expected;
        for (int k = 0; k < c.recordsKept; ++k) expected += lines("r" + std::to_string(k), 0, 3);
        EXPECT_EQ(senderLog(), expected);
        if (c.bytesAside > 0) {
            EXPECT_NE(err.find("journal: " + std::to_string(c.bytesAside) +
                               " bytes after the last good record kept aside"),
                      std::string::npos)
                << err;
            bool found = false;
            for (const std::string& name : listNames(journalDir()))
                found |= name.compare(0, 8, "damaged.") == 0 &&
                         readFile(journalDir() + name).size() == c.bytesAside;
            EXPECT_TRUE(found) << "the damaged part is kept aside whole";
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// A generation moved in from another output directory is not replayed into this one.
TEST_F(RecoveryTest, AJournalFromAnotherOutputDirectoryIsKeptAside) {
    const std::string other = dir.file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0750), 0);
    {
        CutRun run(other, 1000);
        run.send("elsewhere", 0, 5);
    }
    ASSERT_EQ(rename((other + "/.journal").c_str(), journalDir().c_str()), 0);
    const std::string err = recover();
    EXPECT_EQ(senderLog(), "");
    EXPECT_FALSE(fileExists(logs() + "/10.0.0.7"));
    EXPECT_NE(err.find("kept aside"), std::string::npos) << err;
}

// Whoever may write in the output directory can put a .journal of their own there: a
// directory of another user, or a link to one; its messages would be forged lines. It is set
// aside unread, and the server's own journal made anew. A FIFO named like one of the
// journal's own files never holds up the start.
TEST_F(RecoveryTest, AJournalThatIsNotTheServersOwnIsNeverReplayed) {
    const struct {
        const char* name;
        std::function<void(const std::string& planted)> plant;
        bool setAside;
    } cases[] = {
        {"another user's directory",
         [](const std::string& p) {
             ASSERT_EQ(chown(p.c_str(), testutil::kNobody, testutil::kNobody), 0);
         },
         true},
        {"writable by others", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0777), 0); },
         true},
        {"a link to another user's directory",
         [&](const std::string& p) {
             const std::string elsewhere = dir.file("elsewhere");
             ASSERT_EQ(rename(p.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(chown(elsewhere.c_str(), testutil::kNobody, testutil::kNobody), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0);
         },
         true},
        {"a FIFO for the state file",
         [](const std::string& p) {
             const std::string state = p + "/" + journal::stateName(1);
             ASSERT_EQ(unlink(state.c_str()), 0);
             ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        testutil::removeTree(dir.file("elsewhere"));
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        {
            CutRun run(logs(), 1000);
            run.send("forged", 0, 3);
        }
        c.plant(logs() + "/.journal");
        const std::string err = recover();
        if (c.setAside) {
            EXPECT_EQ(senderLog(), "") << "nothing of it is replayed";
            EXPECT_NE(err.find("was not a directory of this server's own"), std::string::npos)
                << err;
            bool aside = false;
            for (const std::string& name : listNames(logs()))
                aside |= name.compare(0, 17, ".journal.refused.") == 0;
            EXPECT_TRUE(aside);
        }
        // Either way the start goes on, and the server's own journal works.
        {
            CutRun run(logs(), 1000);
            run.send("own", 0, 2);
        }
        recover();
        EXPECT_NE(senderLog().find(lines("own", 0, 2)), std::string::npos);
    }
}

// A run of the version before IPv6 (12-byte items holding an IPv4 address) cut off, then the
// server upgraded: its journal is still written at the next start. The generation is laid
// down here byte by byte, as that version wrote it.
TEST_F(RecoveryTest, AJournalOfTheVersionBeforeIpv6IsStillWritten) {
    ASSERT_EQ(mkdir(journalDir().c_str(), 0700), 0);
    auto put = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<char*>(&v), 4); };
    std::string run;
    for (uint32_t v : {journal::kRunMagic, journal::kVersionIpv4Items, 0u, 1000u, 0u, 0u})
        put(run, v);
    put(run, crc32c(run.data(), run.size()));
    testutil::writeFile(journalDir() + journal::runName(1), run);
    testutil::writeFile(journalDir() + journal::stateName(1), "");

    struct stat here;
    ASSERT_EQ(stat(logs().c_str(), &here), 0);
    journal::SegmentHeader header{};
    header.magic = journal::kSegmentMagic;
    header.version = journal::kVersionIpv4Items;
    header.generation = 1;
    header.seq = 1;
    header.firstId = 1;
    header.directoryDevice = static_cast<uint64_t>(here.st_dev);
    header.directoryInode = static_cast<uint64_t>(here.st_ino);
    header.crc = journal::segmentCrc(header);
    const std::string texts = "old 0old 1old 2";
    journal::Ipv4Item items[3];
    for (uint32_t i = 0; i < 3; ++i) items[i] = {address("10.0.0.7"), 5 * i, 5};
    journal::RecordHeader record{};
    record.magic = journal::kRecordMagic;
    record.seq = 1;
    record.firstId = 1;
    record.received = kNoon;
    record.count = 3;
    record.textBytes = static_cast<uint32_t>(texts.size());
    record.crc = journal::recordCrc(record, items, texts.data(), sizeof(journal::Ipv4Item));
    std::string segment(reinterpret_cast<const char*>(&header), sizeof header);
    segment.append(reinterpret_cast<const char*>(&record), sizeof record);
    segment.append(reinterpret_cast<const char*>(items), sizeof items);
    segment += texts;
    testutil::writeFile(journalDir() + journal::segmentName(1, 1), segment);

    EXPECT_EQ(recover(), "");
    EXPECT_EQ(senderLog(), lines("old", 0, 3));
    EXPECT_FALSE(fileExists(journalDir() + journal::segmentName(1, 1)));
}

}  // namespace
