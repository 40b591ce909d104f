// The journal's own faults, as an attacker or an unlucky operator meets them: a damaged byte
// in any field of a record, a record cut short, damage twice, a state file emptied, wiped,
// damaged or brought in from another journal, and a recovery that could not finish followed
// by another run's writes and a recovery cut off in a write. Each case names the exact lines
// the files must hold and the exact lines on standard error. (Two servers on one directory and
// a reboot that renumbers the disk need the real binary: tests/system/journal_system_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flow/Recovery.h"
#include "journal/Journal.h"
#include "journal/JournalFormat.h"
#include "kit/clock.h"
#include "kit/cutrun.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/scoped.h"

namespace {

using testutil::CutRun;
using testutil::fileExists;
using testutil::listNames;
using testutil::readFile;

const time_t kNoon = testutil::localTimeOf(2008, 3, 5, 12, 0, 0);
constexpr size_t kSegmentFileBytes = 32u << 20;

std::string lines(const std::string& tag, int first, int count) {
    std::string all;
    for (int n = first; n < first + count; ++n)
        all += "05-03-2008;12:00;10.0.0.7;" + tag + " " + std::to_string(n) + "\r\n";
    return all;
}

class JournalFaults : public testutil::TempDirTest {
  protected:
    void SetUp() override { fresh(); }
    void fresh() {
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
    }
    std::string logs() const { return dir.file("logs"); }
    std::string journalDir() const { return logs() + "/.journal/"; }
    std::string senderDir() const { return logs() + "/10.0.0.7/"; }
    std::string senderLog() const { return testutil::readSenderLog(senderDir()); }
    std::string firstSegment() const { return journal::segmentName(1, 1); }
    std::string stateFile() const { return journalDir() + journal::stateName(1); }
    // Runs recovery; returns what it said on standard error.
    std::string recover(size_t expectLeft = 0) {
        size_t left = 0;
        const std::string said = recoverLeaving(left);
        EXPECT_EQ(left, expectLeft);
        return said;
    }
    std::string recoverLeaving(size_t& left) {
        testutil::StderrCapture err;
        testutil::StdoutCapture out;
        left = recoverJournal(logs(), Reporter::standard(), 0);
        return err.take();
    }
    std::vector<std::string> damagedNames() const {
        std::vector<std::string> names;
        for (const std::string& name : listNames(journalDir()))
            if (name.compare(0, 8, "damaged.") == 0) names.push_back(name);
        return names;
    }
    static std::string asideLine(uint64_t bytes, const std::string& path, int records,
                                 int messages) {
        return "brindleaf: journal: " + std::to_string(bytes) +
               " bytes after the last good record kept aside in " + path + " (it holds " +
               std::to_string(records) + " good records of " + std::to_string(messages) +
               " messages)\n";
    }
};

// Ten records of three messages; record k begins at offsets[k].
std::vector<size_t> recordOffsets() {
    std::vector<size_t> offsets;
    size_t at = sizeof(journal::SegmentHeader);
    for (int k = 0; k < 10; ++k) {
        offsets.push_back(at);
        const std::string texts = "r" + std::to_string(k) + " 0" + "r" + std::to_string(k) + " 1" +
                                  "r" + std::to_string(k) + " 2";
        at += sizeof(journal::RecordHeader) + 3 * sizeof(MessageBatch::Item) + texts.size();
    }
    return offsets;
}

// One damaged byte anywhere in record 4 of 10: records 0 to 3 are written, the rest kept
// aside whole and reported with the good records it still holds; never read as the clean end.
TEST_F(JournalFaults, ADamagedByteInAnyFieldOfARecordIsReportedDamage) {
    const std::vector<size_t> at = recordOffsets();
    const size_t items = sizeof(journal::RecordHeader);
    const size_t texts = items + 3 * sizeof(MessageBatch::Item);
    const struct {
        const char* name;
        size_t offset;    // in record 4
        unsigned char x;  // xor; 0: the byte zeroed
        size_t width;     // bytes changed
    } cases[] = {
        {"magic", offsetof(journal::RecordHeader, magic), 0x01, 1},
        {"magic, zeroed whole", offsetof(journal::RecordHeader, magic), 0, 4},
        {"crc", offsetof(journal::RecordHeader, crc), 0x80, 1},
        {"seq, a bit", offsetof(journal::RecordHeader, seq), 0x02, 1},
        {"seq, its byte zeroed", offsetof(journal::RecordHeader, seq), 0, 1},
        {"first id", offsetof(journal::RecordHeader, firstId), 0x04, 1},
        {"first id, its byte zeroed", offsetof(journal::RecordHeader, firstId), 0, 1},
        {"received", offsetof(journal::RecordHeader, received), 0x10, 1},
        {"count", offsetof(journal::RecordHeader, count), 0x01, 1},
        {"count, its byte zeroed", offsetof(journal::RecordHeader, count), 0, 1},
        {"text bytes", offsetof(journal::RecordHeader, textBytes), 0x01, 1},
        {"an item's address", items + 12, 0x01, 1},
        {"an item's offset", items + offsetof(MessageBatch::Item, offset), 0x01, 1},
        {"an item's length", items + offsetof(MessageBatch::Item, offset) + 4, 0x01, 1},
        {"a text", texts + 1, 0x20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        {
            CutRun run(logs(), 1 << 20, kNoon);
            for (int k = 0; k < 10; ++k) run.send("r" + std::to_string(k), 0, 3, kNoon);
        }
        const std::string seg = journalDir() + firstSegment();
        std::string bytes = readFile(seg);
        for (size_t i = 0; i < c.width; ++i) {
            char& b = bytes[at[4] + c.offset + i];
            b = c.x ? static_cast<char>(b ^ c.x) : '\0';
        }
        testutil::writeFile(seg, bytes);
        const std::string err = recover();
        std::string expected;
        for (int k = 0; k < 4; ++k) expected += lines("r" + std::to_string(k), 0, 3);
        EXPECT_EQ(senderLog(), expected);
        EXPECT_EQ(err, asideLine(kSegmentFileBytes - at[4],
                                 journalDir() + "damaged." + firstSegment(), 5, 15));
        EXPECT_EQ(damagedNames(), std::vector<std::string>{"damaged." + firstSegment()});
    }
}

// Segment files are used again once the files have caught up with them, holding the
// records of their lap before past the new ones. Killed after several laps, the journal is
// read to its true end: no old record is replayed, nothing is called damage.
TEST_F(JournalFaults, ASegmentFileUsedAgainEndsWhereItsNewRecordsEnd) {
    const std::string text(990, 'x');
    std::string expected;
    int sent = 0;
    {
        CutRun run(logs(), 1 << 30, kNoon);
        // 59 seconds of 2 MB each, a pass after each: the horizon passes segment after
        // segment, and the spares come back into the series.
        for (int second = 0; second < 59; ++second) {
            for (int batch = 0; batch < 32; ++batch, sent += 64)
                run.send(text, sent, 64, kNoon + second);
            if (second < 58) run.pass();
        }
    }
    expected = lines(text, 0, sent);
    uint64_t highestSeq = 0;
    for (const std::string& name : listNames(journalDir())) {
        uint64_t generation = 0, seq = 0;
        if (journal::parseSegmentName(name, generation, seq))
            highestSeq = std::max(highestSeq, seq);
    }
    ASSERT_GT(highestSeq, 3u) << "segments were used again";
    EXPECT_EQ(recover(), "");
    EXPECT_TRUE(senderLog() == expected)
        << senderLog().size() << " bytes, expected " << expected.size();
}

// A record cut short (a power cut), and damage met twice: generations count from 1 again
// after an orderly stop, and the second damaged segment of generation 1 is kept aside
// beside the first, under a name of its own.
TEST_F(JournalFaults, EveryDamagedRegionIsKeptAsideUnderANameOfItsOwn) {
    const std::vector<size_t> at = recordOffsets();
    const size_t cut = at[6] + 30;
    const std::string first = journalDir() + "damaged." + firstSegment();
    const std::vector<std::string> expectedErr = {
        asideLine(cut - at[6], first, 0, 0),
        asideLine(cut - at[6], first + ".1", 0, 0),
    };
    std::string expected;
    for (size_t round = 0; round < expectedErr.size(); ++round) {
        SCOPED_TRACE(round);
        {
            CutRun run(logs(), 1 << 20, kNoon);
            for (int k = 0; k < 10; ++k) run.send("r" + std::to_string(k), 0, 3, kNoon);
        }
        ASSERT_EQ(truncate((journalDir() + firstSegment()).c_str(), static_cast<off_t>(cut)), 0);
        EXPECT_EQ(recover(), expectedErr[round]);
        for (int k = 0; k < 6; ++k) expected += lines("r" + std::to_string(k), 0, 3);
        EXPECT_EQ(senderLog(), expected);
    }
    EXPECT_EQ(damagedNames(), (std::vector<std::string>{"damaged." + firstSegment(),
                                                        "damaged." + firstSegment() + ".1"}));
    EXPECT_EQ(readFile(first + ".1").size(), cut - at[6]);
}

// The settings file carries its own check: damaged, the generation cannot be replayed as
// its run would have written it, and all of it is kept aside and reported.
TEST_F(JournalFaults, ADamagedSettingsFileIsReportedAndItsGenerationKeptAside) {
    {
        CutRun run(logs(), 1 << 20, kNoon);
        for (int k = 0; k < 10; ++k) run.send("r" + std::to_string(k), 0, 3, kNoon);
    }
    const std::string settings = journalDir() + journal::runName(1);
    std::string bytes = readFile(settings);
    bytes[8] ^= 0x01;
    testutil::writeFile(settings, bytes);
    EXPECT_EQ(recover(),
              "brindleaf: journal: the settings file " + settings +
                  " is damaged or missing; the generation is not replayed\n" +
                  asideLine(kSegmentFileBytes, journalDir() + "damaged." + firstSegment(), 10, 30));
    EXPECT_EQ(senderLog(), "");
}

// The state file lost, wiped, damaged or brought in from another journal: it is reported,
// none of what it says is believed, and where the file stands is found from its content.
// 1,000 messages, the first 500 written by a pass (and, where asked, 20 bytes of the next
// line by a write a kill cut off).
TEST_F(JournalFaults, AStateFileThatCannotBeBelievedIsReportedAndTheFilesTellWhereTheyStand) {
    const std::string other = dir.file("other");
    const struct {
        const char* name;
        std::function<void(const std::string& state)> harm;
        const char* said;  // after "the state file <path> "
        bool cutOffWrite;
    } cases[] = {
        {"emptied", [](const std::string& s) { ASSERT_EQ(truncate(s.c_str(), 0), 0); }, "is empty",
         false},
        {"emptied after a write cut off",
         [](const std::string& s) { ASSERT_EQ(truncate(s.c_str(), 0), 0); }, "is empty", true},
        {"wiped with zeros",
         [](const std::string& s) {
             testutil::writeFile(s, std::string(readFile(s).size(), '\0'));
         },
         "has lost its header", false},
        {"its slot damaged",
         [](const std::string& s) {
             std::string bytes = readFile(s);
             for (size_t i = journal::kSlotBytes; i < bytes.size(); i += 97) bytes[i] ^= 0x55;
             testutil::writeFile(s, bytes);
         },
         "has 1 damaged slot", false},
        {"another journal's",
         [&](const std::string& s) {
             testutil::writeFile(s, readFile(other + "/.journal/" + journal::stateName(1)));
         },
         "belongs to another journal", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        testutil::removeTree(other);
        ASSERT_EQ(mkdir(other.c_str(), 0750), 0);
        {
            CutRun elsewhere(other, 1 << 20, kNoon);
            elsewhere.send("B", 0, 700, kNoon);
            elsewhere.pass();
        }
        {
            CutRun run(logs(), 1 << 20, kNoon);
            for (int k = 0; k < 5; ++k) run.send("A", k * 100, 100, kNoon);
            run.pass();
            for (int k = 5; k < 10; ++k) run.send("A", k * 100, 100, kNoon);
        }
        if (c.cutOffWrite) {
            const std::string file = senderDir() + "log05032008.0.csv";
            testutil::writeFile(file, readFile(file) + lines("A", 500, 1).substr(0, 20));
        }
        c.harm(stateFile());
        EXPECT_EQ(recover(), "brindleaf: journal: the state file " + stateFile() + " " + c.said +
                                 "; where those files stand is found from their content\n");
        EXPECT_EQ(senderLog(), lines("A", 0, 1000));
        EXPECT_FALSE(fileExists(journalDir()));
    }
}

// Where even the content cannot tell (the stream begins with the lines the file ended with:
// the same minute, sender and text), a line is written twice rather than lost, and counted.
TEST_F(JournalFaults, WhereTheContentCannotTellALineIsRepeatedNotLost) {
    {
        CutRun run(logs(), 1 << 20, kNoon);
        run.send("dup", 0, 1, kNoon);
        run.send("dup", 0, 1, kNoon);
        run.pass();
        run.send("dup", 0, 1, kNoon);
        run.send("next", 0, 3, kNoon);
    }
    ASSERT_EQ(truncate(stateFile().c_str(), 0), 0);
    EXPECT_EQ(recover(), "brindleaf: journal: the state file " + stateFile() +
                             " is empty; where those files stand is found from their content\n"
                             "brindleaf: journal: 2 lines of " +
                             senderDir() +
                             " may be written twice: its files cannot tell whether they hold "
                             "them\n");
    EXPECT_EQ(senderLog(), lines("dup", 0, 1) + lines("dup", 0, 1) + lines("dup", 0, 1) +
                               lines("dup", 0, 1) + lines("dup", 0, 1) + lines("next", 0, 3));
}

int writesAllowed = 0;
std::error_code fullDiskAfterSomeWrites(const std::string&) {
    if (writesAllowed > 0) {
        --writesAllowed;
        return {};
    }
    return platform::errnoCode(ENOSPC);
}

// A run killed with lines unwritten; the recovery after it meets a full disk and keeps them
// in the journal; space comes back and the next run writes 300 lines of its own into that
// file. The next recovery neither skips into those lines (once 586 were lost and one torn)
// nor repeats any: its lines follow them. Where asked, that recovery is itself cut off: the
// disk is full again, and a kill cuts its first write off after 17 bytes; the recovery after
// it completes that line.
TEST_F(JournalFaults, ARecoveryThatCouldNotFinishLeavesNoStaleSlotAndNoTornLine) {
    const struct {
        const char* name;
        bool cutShort;
    } cases[] = {{"the next recovery finishes", false},
                 {"the next recovery is cut off inside a write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        {
            CutRun run(logs(), 4000, kNoon);
            for (int k = 0; k < 10; ++k) run.send("A", k * 100, 100, kNoon);
        }
        const std::string current = senderDir() + testutil::senderLogFiles(senderDir()).back();
        size_t pending = 0;
        {
            testutil::ScopedHooks hooks;
            writesAllowed = 0;
            hooks->writeFile = fullDiskAfterSomeWrites;
            const std::string said = recoverLeaving(pending);
            ASSERT_GT(pending, 0u);
            EXPECT_EQ(said, "brindleaf: cannot write " + current +
                                ": No space left on device\n"
                                "brindleaf: journal: " +
                                std::to_string(pending) +
                                " lines of an earlier run could not be written; they stay in "
                                "the journal for the next start\n");
        }
        const size_t before = readFile(current).size();
        {
            CutRun next(logs(), 4000, kNoon);
            next.send("B", 0, 300, kNoon);
            next.pass();
            EXPECT_EQ(next.stop(), 0u);
        }
        const int written = 1000 - static_cast<int>(pending);
        const std::string all = lines("A", 0, written) + lines("B", 0, 300) +
                                lines("A", written, static_cast<int>(pending));
        const std::string foreignLine =
            "brindleaf: journal: " + current + " holds " +
            std::to_string(readFile(current).size() - before) +
            " bytes past its slot that are not of this stream; the stream goes on after them\n";
        if (c.cutShort) {
            {
                testutil::ScopedHooks hooks;
                writesAllowed = 0;
                hooks->writeFile = fullDiskAfterSomeWrites;
                size_t left = 0;
                const std::string said = recoverLeaving(left);
                EXPECT_GT(left, 0u);
                const std::string failing =
                    senderDir() + testutil::senderLogFiles(senderDir()).back();
                EXPECT_EQ(said, foreignLine + "brindleaf: cannot write " + failing +
                                    ": No space left on device\n"
                                    "brindleaf: journal: " +
                                    std::to_string(left) +
                                    " lines of an earlier run could not be written; they stay "
                                    "in the journal for the next start\n");
                // What a kill in that write leaves: its first 17 bytes.
                const std::string onDisk = senderLog();
                ASSERT_EQ(all.compare(0, onDisk.size(), onDisk), 0);
                testutil::writeFile(failing, readFile(failing) + all.substr(onDisk.size(), 17));
            }
            EXPECT_EQ(recover(), "");
        } else {
            EXPECT_EQ(recover(), foreignLine);
        }
        EXPECT_EQ(senderLog(), all);
        EXPECT_FALSE(fileExists(journalDir()));
    }
}

// A kill cuts a write off inside a line, the recovery after it meets a full disk, and the next
// run writes 300 lines of its own: they go into the next file, never glued to the half line,
// which the recovery after completes in its own file. Every line whole, each once, in order.
TEST_F(JournalFaults, NoLineIsGluedToAWriteCutOffBeforeARecoveryThatCouldNotFinish) {
    {
        CutRun run(logs(), 4000, kNoon);
        for (int k = 0; k < 10; ++k) run.send("A", k * 100, 100, kNoon);
    }
    const std::string allA = lines("A", 0, 1000);
    const std::string cut = senderDir() + testutil::senderLogFiles(senderDir()).back();
    const std::string onDisk = senderLog();
    ASSERT_EQ(allA.compare(0, onDisk.size(), onDisk), 0);
    testutil::writeFile(cut, readFile(cut) + allA.substr(onDisk.size(), 17));
    {
        testutil::ScopedHooks hooks;
        writesAllowed = 0;
        hooks->writeFile = fullDiskAfterSomeWrites;
        size_t left = 0;
        recoverLeaving(left);
        ASSERT_GT(left, 0u);
    }
    {
        CutRun next(logs(), 4000, kNoon);
        next.send("B", 0, 300, kNoon);
        next.pass();
        EXPECT_EQ(next.stop(), 0u);
    }
    EXPECT_EQ(recover(), "");
    std::string rest;
    const std::vector<std::string> got = testutil::splitCrLf(senderLog(), &rest);
    EXPECT_EQ(rest, "");
    std::vector<std::string> a, b;
    for (const std::string& l : got) {
        if (l.compare(0, 28, "05-03-2008;12:00;10.0.0.7;A ") == 0) {
            a.push_back(l + "\r\n");
        } else if (l.compare(0, 28, "05-03-2008;12:00;10.0.0.7;B ") == 0) {
            b.push_back(l + "\r\n");
        } else {
            ADD_FAILURE() << "a torn line: " << l;
        }
    }
    std::string joinedA, joinedB;
    for (const std::string& l : a) joinedA += l;
    for (const std::string& l : b) joinedB += l;
    EXPECT_EQ(joinedA, allA);
    EXPECT_EQ(joinedB, lines("B", 0, 300));
    EXPECT_FALSE(fileExists(journalDir()));
}

}  // namespace
