#include "files/Archiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "files/LogFormat.h"
#include "files/LogRotator.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

// While raised, archiving stands still at its first file, as a long gzip would.
std::atomic<bool> gHold{false};
std::atomic<int> gArchivesBegun{0};
std::error_code holdWhileRaised(const std::string&) {
    ++gArchivesBegun;
    while (gHold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}
std::error_code takeASecondAndAHalf(const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return {};
}

// Lets archiving go on after `ms` of real time, from another thread.
std::thread releaseAfter(int ms) {
    return std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        gHold.store(false);
    });
}

class ArchiverTest : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        gHold.store(false);
        gArchivesBegun.store(0);
        ASSERT_FALSE(platform::makeDirectories(logDir));
    }
    std::string logs = dir.path() + "/logs";
    std::string logDir = logs + "/10.0.0.7/";

    static ArchiverSettings inlineWith(unsigned keepDays) {
        ArchiverSettings s;
        s.ownThread = false;
        s.keepDays = keepDays;
        return s;
    }
    ArchiverSettings threaded(unsigned keepDays = 0) const {
        ArchiverSettings s;
        s.keepDays = keepDays;
        s.outputDirectory = logs;
        return s;
    }
};

// ---- Retention -----------------------------------------------------------------------------

// Today is 13 December 2026. Only regular files named as the series' files go, and only those
// of days more than keep_days before today: a file exactly keep_days old stays.
TEST_F(ArchiverTest, RetentionRemovesOnlyTheSeriesFilesOfDaysPastTheLimit) {
    struct Aged {
        const char* name;
        int age;  // days before today
    };
    const Aged series[] = {
        {"log13122026.0.csv", 0},        {"log12122026.0.csv", 1},    {"log12122026.1.csv.gz", 1},
        {"log11122026.0.csv.gz", 2},     {"log10122026.0.csv.gz", 3}, {"log10122026.7.csv", 3},
        {"log09122026.0.csv.gz", 4},     {"log09122026.12.csv", 4},   {"log13122025.0.csv.gz", 365},
        {"log13121926.0.csv.gz", 36525},
    };
    // Never removed, whatever their dates say.
    const char* const foreign[] = {
        "notes.txt",         "log09122026.0.csv.old",    "xlog09122026.0.csv",
        "log09122026.csv",   "log09122026.0.csv.gz.tmp", "log31022026.0.csv",
        "LOG09122026.0.csv", "log09122026.0.csv.gz.gz",  "log09122026.x.csv",
        "log0912202.0.csv",
    };
    const struct {
        unsigned keepDays;
        size_t removed;
        const char* line;
    } cases[] = {
        {0, 0, ""},
        {1, 7, "removed 7 files older than 1 day from "},
        {3, 4, "removed 4 files older than 3 days from "},
        {36500, 1, "removed 1 file older than 36500 days from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("keep_days " + std::to_string(c.keepDays));
        testutil::removeTree(logDir);
        ASSERT_FALSE(platform::makeDirectories(logDir));
        for (const Aged& f : series) writeFile(logDir + f.name, f.name);
        for (const char* name : foreign) writeFile(logDir + name, name);
        // A directory and a link named like old files of the series: neither is a log file.
        ASSERT_EQ(mkdir((logDir + "log09122026.1.csv").c_str(), 0750), 0);
        writeFile(logDir + "log09122026.1.csv/inside", "inside");
        writeFile(dir.file("elsewhere"), "not ours");
        ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (logDir + "log09122026.2.csv").c_str()),
                  0);

        Archiver archiver(Reporter::standard(), inlineWith(c.keepDays));
        testutil::StdoutCapture out;
        archiver.retain(logDir, "13122026");
        const std::string said = out.take();

        for (const Aged& f : series) {
            const bool kept = c.keepDays == 0 || f.age <= static_cast<int>(c.keepDays);
            EXPECT_EQ(fileExists(logDir + f.name), kept) << f.name;
        }
        for (const char* name : foreign) EXPECT_EQ(readFile(logDir + name), name);
        EXPECT_EQ(readFile(logDir + "log09122026.1.csv/inside"), "inside");
        EXPECT_EQ(readFile(logDir + "log09122026.2.csv"), "not ours");
        EXPECT_EQ(readFile(dir.file("elsewhere")), "not ours");
        EXPECT_EQ(said, c.removed == 0 ? "" : c.line + logDir + "\n");
        EXPECT_EQ(archiver.counters().filesRemoved.get(), c.removed);
    }
}

// 29 March 2026 had 23 hours in Berlin. At 00:30 on 30 March, 48 hours back is 27 March 23:30:
// counted in seconds, "more than one day old" would keep 28 March. On the calendar it is two
// days old, and goes; the roll-over's own yesterday is archived.
TEST_F(ArchiverTest, RetentionCountsCalendarDaysAcrossASummerTimeChange) {
    testutil::ScopedTimeZone berlin("Europe/Berlin");
    writeFile(logDir + "log27032026.0.csv.gz", "x");
    writeFile(logDir + "log28032026.0.csv.gz", "x");
    writeFile(logDir + "log28032026.1.csv", "x");
    writeFile(logDir + "log29032026.0.csv", "sunday\r\n");
    testutil::FakeClock clock(testutil::localTimeOf(2026, 3, 29, 23, 0, 0));
    MemoryBound bound;
    Archiver archiver(Reporter::standard(), inlineWith(1));
    RotatorContext context(clock, bound, Reporter::standard(), nullptr, &archiver);
    LogRotator r(context, logDir, 1000, true);
    clock.set(testutil::localTimeOf(2026, 3, 30, 0, 30, 0));
    testutil::StdoutCapture out;
    r.addEntry("", "", "monday");
    EXPECT_EQ(out.take(), "removed 3 files older than 1 day from " + logDir + "\n");
    EXPECT_EQ(testutil::listNames(logDir),
              (std::vector<std::string>{"log29032026.0.csv.gz", "log30032026.0.csv"}));
    EXPECT_EQ(testutil::gunzipFile(logDir + "log29032026.0.csv.gz"), "sunday\r\n");
    EXPECT_EQ(archiver.counters().filesRemoved.get(), 3u);
    EXPECT_EQ(archiver.counters().filesArchived.get(), 1u);
}

// At the start every directory below the output directory has its turn; the server's own
// entries (names beginning with ".") and plain files there are no log directories.
TEST_F(ArchiverTest, RetentionAtTheStartWalksEveryLogDirectory) {
    const std::string other = logs + "/routers/";
    ASSERT_FALSE(platform::makeDirectories(other));
    ASSERT_FALSE(platform::makeDirectories(logs + "/.journal/"));
    for (const std::string& d : {logDir, other, logs + "/.journal/"}) {
        writeFile(d + "log01122026.0.csv.gz", "old");
        writeFile(d + "log12122026.0.csv.gz", "new");
    }
    writeFile(logs + "/log01122026.0.csv", "a file beside the directories");
    ArchiverSettings s = threaded(3);
    Archiver archiver(Reporter::standard(), s);
    testutil::StdoutCapture out;
    archiver.retainAll("13122026");
    archiver.finish();
    const std::string said = out.take();
    EXPECT_NE(said.find("removed 1 file older than 3 days from " + logDir + "\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("removed 1 file older than 3 days from " + other + "\n"), std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_FALSE(fileExists(logDir + "log01122026.0.csv.gz"));
    EXPECT_FALSE(fileExists(other + "log01122026.0.csv.gz"));
    EXPECT_TRUE(fileExists(other + "log12122026.0.csv.gz"));
    EXPECT_TRUE(fileExists(logs + "/.journal/log01122026.0.csv.gz"));
    EXPECT_TRUE(fileExists(logs + "/log01122026.0.csv"));
}

// Retention on a clock it cannot trust. Files of days 1, 10, 29, 31, 45 and 100 days before
// 13 December 2026 (each last written at noon of its day), keep_days 30. Each row starts the
// archiver's clock somewhere, runs the start-up pass, then (for some) moves the clock or the
// kernel's word on it; it asserts which files stay after each. Passes held back say so once.
TEST_F(ArchiverTest, RetentionRemovesNothingOnAClockItCannotTrust) {
    const time_t base = testutil::localTimeOf(2026, 12, 13, 12, 0, 0);
    const std::vector<int> ages = {1, 10, 29, 31, 45, 100};
    constexpr time_t kDay = 86400;
    using Kept = std::set<int>;
    const Kept all(ages.begin(), ages.end());
    const struct {
        const char* what;
        time_t ahead;  // the clock at the start, against the true time
        bool held;     // the start-up pass is held back
        Kept keptAtStart;
        std::function<void(testutil::FakeClock&)> then;
        Kept keptAfter;
        bool rollOverWhileHeld;
    } rows[] = {
        {"the clock right", 0, false, {1, 10, 29}, nullptr, {1, 10, 29}, false},
        {"the clock five days behind the files",
         -5 * kDay,
         false,
         {1, 10, 29, 31},
         nullptr,
         {1, 10, 29, 31},
         false},
        {"a year ahead at the start, then set right",
         365 * kDay,
         true,
         all,
         [&](testutil::FakeClock& c) { c.set(base); },
         {1, 10, 29},
         true},
        {"a year ahead, then the kernel holds it for synchronized",
         365 * kDay,
         true,
         all,
         [](testutil::FakeClock& c) { c.setSynchronized(true); },
         {},
         false},
        {"down longer than keep_days, then 30 days of running",
         35 * kDay,
         true,
         all,
         [](testutil::FakeClock& c) { c.advance(30 * kDay); },
         {},
         false},
        {"down longer than keep_days, 29 days of running", 35 * kDay, true, all,
         [](testutil::FakeClock& c) { c.advance(29 * kDay); }, all, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        testutil::removeTree(logs);
        ASSERT_FALSE(platform::makeDirectories(logDir));
        auto nameOf = [](time_t t) {
            return "log" + logformat::formatDate(platform::localTime(t)) + ".0.csv.gz";
        };
        for (int age : ages) {
            const std::string file = logDir + nameOf(base - age * kDay);
            writeFile(file, "old");
            const struct timespec times[2] = {{base - age * kDay, 0}, {base - age * kDay, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        auto kept = [&] {
            Kept k;
            for (int age : ages)
                if (fileExists(logDir + nameOf(base - age * kDay))) k.insert(age);
            return k;
        };
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        {
            Reporter reporter(out, err);
            auto said = [&](std::FILE* f) {
                std::fflush(f);
                return readFile("/proc/self/fd/" + std::to_string(fileno(f)));
            };
            testutil::FakeClock clock(base + r.ahead);
            ArchiverSettings s = threaded(30);
            s.clock = &clock;
            s.trustRetryMs = 5;
            Archiver archiver(reporter, s);
            archiver.retainAll(logformat::formatDate(platform::localTime(clock.now())));
            const std::string note = "brindleaf: retention removes nothing for now: the clock (";
            if (r.held) {
                ASSERT_TRUE(testutil::eventually([&] { return said(err).find(note) == 0; }));
            }
            EXPECT_TRUE(testutil::eventually([&] { return kept() == r.keptAtStart; }));
            platform::sleepMs(30);  // a few chances to go on that it must not take
            EXPECT_EQ(kept(), r.keptAtStart);
            if (r.rollOverWhileHeld) {
                // The server's own files, written on the clock in question, lift nothing.
                const std::string yesterday = logDir + nameOf(clock.now() - kDay);
                writeFile(yesterday, "written a year ahead");
                archiver.retain(logDir, logformat::formatDate(platform::localTime(clock.now())));
                platform::sleepMs(30);
                EXPECT_EQ(kept(), r.keptAtStart);
                ASSERT_EQ(unlink(yesterday.c_str()), 0);
            }
            if (r.then) r.then(clock);
            EXPECT_TRUE(testutil::eventually([&] { return kept() == r.keptAfter; }))
                << kept().size();
            archiver.finish();
            EXPECT_EQ(kept(), r.keptAfter);
            const std::string errors = said(err);
            if (r.held) {
                EXPECT_EQ(errors.find(note), 0u) << errors;
                EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
            } else {
                EXPECT_EQ(errors, "");
            }
        }
        std::fclose(out);
        std::fclose(err);
    }
}

// ---- Archiving off the message path ---------------------------------------------------------

// The entry that rolls a directory over returns while yesterday is still being archived.
TEST_F(ArchiverTest, ARollOverHandsYesterdayOverAndTheEntryGoesOnAtOnce) {
    testutil::ScopedHooks hooks;
    hooks->writeArchive = holdWhileRaised;
    writeFile(logDir + "log04032008.0.csv", "yesterday\r\n");
    testutil::FakeClock clock(testutil::localTimeOf(2008, 3, 4, 22, 0, 0));
    MemoryBound bound;
    Archiver archiver(Reporter::standard(), threaded());
    RotatorContext context(clock, bound, Reporter::standard(), nullptr, &archiver);
    LogRotator r(context, logDir, 1000, true);
    clock.set(testutil::localTimeOf(2008, 3, 5, 0, 0, 5));
    gHold.store(true);
    r.addEntry("", "", "today");
    EXPECT_EQ(r.currentFileName(), logDir + "log05032008.0.csv");
    ASSERT_TRUE(testutil::eventually([] { return gArchivesBegun.load() == 1; }));
    // Archiving stands still, the rotator goes on; what is handed over is noted.
    EXPECT_EQ(readFile(logDir + "log04032008.0.csv"), "yesterday\r\n");
    EXPECT_EQ(readFile(Archiver::pendingFileOf(logs)), "04032008 10.0.0.7\n");
    r.addEntry("", "", "more");
    EXPECT_EQ(r.bufferedBytes(), 13u);
    gHold.store(false);
    testutil::StderrCapture err;
    archiver.finish();
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(testutil::gunzipFile(logDir + "log04032008.0.csv.gz"), "yesterday\r\n");
    EXPECT_FALSE(fileExists(logDir + "log04032008.0.csv"));
    EXPECT_FALSE(fileExists(Archiver::pendingFileOf(logs)));
    EXPECT_EQ(archiver.counters().filesArchived.get(), 1u);
}

// The stop finishes what was handed over, and says why it waits once that takes a second.
TEST_F(ArchiverTest, TheStopFinishesTheArchivesHandedOverAndSaysSoWhenItWaits) {
    testutil::ScopedHooks hooks;
    hooks->writeArchive = takeASecondAndAHalf;
    writeFile(logDir + "log04032008.0.csv", "zero\r\n");
    writeFile(logDir + "log04032008.1.csv", "one\r\n");
    Archiver archiver(Reporter::standard(), threaded());
    archiver.archive(logDir, "04032008");
    testutil::StderrCapture err;
    archiver.finish();
    EXPECT_EQ(err.take(), "brindleaf: finishing the archives handed over before the stop\n");
    EXPECT_EQ(testutil::gunzipFile(logDir + "log04032008.0.csv.gz"), "zero\r\n");
    EXPECT_EQ(testutil::gunzipFile(logDir + "log04032008.1.csv.gz"), "one\r\n");
    EXPECT_EQ(testutil::listNames(logs), std::vector<std::string>{"10.0.0.7"});
}

// A process that ends with archiving still to do (killed, or stopped at once) leaves it noted;
// the next start takes it up. Lines of the note that are not a date and a plain directory
// name of the output directory are passed over.
TEST_F(ArchiverTest, ArchivingLeftUndoneIsTakenUpAtTheNextStart) {
    const std::string second = logs + "/routers/";
    ASSERT_FALSE(platform::makeDirectories(second));
    writeFile(logDir + "log04032008.0.csv", "first\r\n");
    writeFile(second + "log04032008.0.csv", "second\r\n");
    writeFile(dir.file("log04032008.0.csv"), "outside the output directory\r\n");
    std::thread release;
    {
        testutil::ScopedHooks hooks;
        hooks->writeArchive = holdWhileRaised;
        gHold.store(true);
        Archiver archiver(Reporter::standard(), threaded());
        archiver.archive(logDir, "04032008");
        archiver.archive(second, "04032008");
        EXPECT_TRUE(testutil::eventually([] { return gArchivesBegun.load() == 1; }));
        release = releaseAfter(50);
        // Ends after the file in hand; the second directory is not begun.
    }
    release.join();
    EXPECT_TRUE(fileExists(logDir + "log04032008.0.csv.gz"));
    EXPECT_EQ(readFile(second + "log04032008.0.csv"), "second\r\n");
    std::string noted = readFile(Archiver::pendingFileOf(logs));
    EXPECT_EQ(noted, "04032008 10.0.0.7\n04032008 routers\n");
    noted += "04032008 ..\n04032008 .journal\n31022008 routers\n04032008 a/b\n\n04032008\n";
    writeFile(Archiver::pendingFileOf(logs), noted);

    Archiver next(Reporter::standard(), threaded());
    next.resumePending();
    next.finish();
    EXPECT_EQ(testutil::gunzipFile(second + "log04032008.0.csv.gz"), "second\r\n");
    EXPECT_FALSE(fileExists(second + "log04032008.0.csv"));
    EXPECT_EQ(readFile(dir.file("log04032008.0.csv")), "outside the output directory\r\n");
    EXPECT_FALSE(fileExists(Archiver::pendingFileOf(logs)));
}

// The clock set back across midnight while yesterday is being archived: the day that comes
// back goes on only once its files are archived, with the next number, so the line it writes
// is neither archived away with them nor written into a file of a number already archived.
TEST_F(ArchiverTest, ADayThatComesBackWaitsUntilItsArchivingIsOver) {
    testutil::ScopedHooks hooks;
    hooks->writeArchive = holdWhileRaised;
    testutil::FakeClock clock(testutil::localTimeOf(2008, 3, 4, 23, 0, 0));
    MemoryBound bound;
    Archiver archiver(Reporter::standard(), threaded());
    RotatorContext context(clock, bound, Reporter::standard(), nullptr, &archiver);
    LogRotator r(context, logDir, 1000, true);
    r.addEntry("", "", "before midnight");
    testutil::StdoutCapture out;
    r.flushAll();
    clock.set(testutil::localTimeOf(2008, 3, 5, 0, 0, 5));
    gHold.store(true);
    r.addEntry("", "", "after midnight");
    ASSERT_TRUE(testutil::eventually([] { return gArchivesBegun.load() == 1; }));
    clock.set(testutil::localTimeOf(2008, 3, 4, 23, 59, 0));
    std::thread release = releaseAfter(200);
    r.addEntry("", "", "set back");
    release.join();
    EXPECT_EQ(r.currentFileName(), logDir + "log04032008.1.csv");
    r.flushAll();
    archiver.finish();
    out.take();
    EXPECT_EQ(testutil::gunzipFile(logDir + "log04032008.0.csv.gz"), "before midnight\r\n");
    EXPECT_EQ(readFile(logDir + "log04032008.1.csv"), "after midnight\r\nset back\r\n");
}

}  // namespace
