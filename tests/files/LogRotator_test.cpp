#include "files/LogRotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

using testutil::fileExists;
using testutil::readFile;
using testutil::writeFile;

namespace {

// 5 March 2008, 14:07 local time: the rotator's clock in most tests.
const time_t kMarch5 = testutil::localTimeOf(2008, 3, 5, 14, 7, 0);

class LogRotatorTest : public testutil::TempDirTest {
  protected:
    testutil::FakeClock clock{kMarch5};
    MemoryBound bound;
    RotatorContext context{clock, bound, Reporter::standard()};
    std::string logDir = dir.path() + "/192.168.0.5/";

    std::unique_ptr<LogRotator> make(int limit, bool raw = true) {
        return std::make_unique<LogRotator>(context, logDir, limit, raw);
    }
    std::string file(const std::string& date, int n) const {
        return logDir + "log" + date + "." + std::to_string(n) + ".csv";
    }
    std::string today(int n) const { return file("05032008", n); }
    // A raw entry whose line (text + CR LF) is exactly `bytes` long.
    static void addRawLine(LogRotator& r, size_t bytes, char fill = 'x') {
        r.addEntry("ignored", "192.168.0.5", std::string(bytes - 2, fill));
    }
    // Runs a due pass: moves the clock past the interval first.
    std::string pass(LogRotator& r) {
        clock.advance(61);
        testutil::StdoutCapture out;
        r.TimelyFileWrite();
        return out.take();
    }
    void makeDir() { ASSERT_FALSE(platform::makeDirectories(logDir)); }
};

TEST_F(LogRotatorTest, CreatesItsDirectoryWithParentsAndStartsFileZero) {
    logDir = dir.path() + "/a/b/c/";
    auto r = make(1000);
    EXPECT_TRUE(platform::pathStatus(logDir).isDirectory);
    EXPECT_EQ(r->currentFileName(), today(0));
    EXPECT_TRUE(fileExists(today(0)));
    EXPECT_EQ(r->currentFileSize(), 0);
}

TEST_F(LogRotatorTest, ContinuesTodaysHighestNumberWithItsSizeOnDisk) {
    makeDir();
    writeFile(today(0), "a");
    writeFile(today(2), "bb");
    writeFile(today(10), "0123456789");
    writeFile(file("04032008", 99), "yesterday");
    writeFile(logDir + "xlog05032008.50.csv",
              "");  // prefix not at the start: number read from ".50" -> 0
    auto r = make(1000);
    EXPECT_EQ(r->getLatestLogFile(), 10);
    EXPECT_EQ(r->currentFileName(), today(10));
    EXPECT_EQ(r->currentFileSize(), 10);
    r->addEntry("", "", "more");
    pass(*r);
    EXPECT_EQ(readFile(today(10)), "0123456789more\r\n");
}

TEST_F(LogRotatorTest, LatestFileNumberFromNames) {
    makeDir();
    for (const char* name : {"log05032008.csv", "log05032008.x.csv", "log05032008.7.csv.gz",
                             "log05032008.3", "other.txt", "log05032008."}) {
        writeFile(logDir + name, "");
    }
    // An archive bearing today's prefix counts; the rest give no number or 0. File 7 exists
    // only as an archive (the day came back after its files were archived): the series goes on
    // with 8, so that 7's archive is never replaced by the archive of another file 7.
    EXPECT_EQ(make(1000)->getLatestLogFile(), 8);
    ASSERT_EQ(unlink(today(8).c_str()), 0);  // made by that rotator
    writeFile(today(7), "");
    EXPECT_EQ(make(1000)->getLatestLogFile(), 7);
}

TEST_F(LogRotatorTest, TheWorkedExampleOfTheCut) {
    // Limit 1000, file 4 holding 900 bytes, 2500 buffered: 100, 1000, 1000 and 400 bytes.
    makeDir();
    writeFile(today(4), std::string(900, 'o'));
    auto r = make(1000);
    addRawLine(*r, 2500);
    std::string trace = pass(*r);
    EXPECT_EQ(trace, today(4) + "  2500  ][  900\n");
    EXPECT_EQ(readFile(today(4)).size(), 1000u);
    EXPECT_EQ(readFile(today(5)).size(), 1000u);
    EXPECT_EQ(readFile(today(6)).size(), 1000u);
    EXPECT_EQ(readFile(today(7)).size(), 400u);
    EXPECT_EQ(r->currentFileName(), today(7));
    EXPECT_EQ(r->currentFileSize(), 400);
    EXPECT_EQ(r->bufferedBytes(), 0u);
    // Concatenated in number order the files give the exact stream.
    std::string all =
        readFile(today(4)) + readFile(today(5)) + readFile(today(6)) + readFile(today(7));
    EXPECT_EQ(all, std::string(900, 'o') + std::string(2498, 'x') + "\r\n");
}

// The files after the current one can be there already (after a recovery that could not
// finish, another run went on in the series): a step mid-pass passes over a full one and cuts
// what the next holds up to the limit, never past it.
TEST_F(LogRotatorTest, AStepIntoAFileThereAlreadyFillsItOnlyToTheLimit) {
    makeDir();
    writeFile(today(4), std::string(900, 'o'));
    auto r = make(1000);
    writeFile(today(5), std::string(1000, 'f'));
    writeFile(today(6), std::string(300, 'p'));
    addRawLine(*r, 2500);
    pass(*r);
    EXPECT_EQ(readFile(today(4)).size(), 1000u);
    EXPECT_EQ(readFile(today(5)), std::string(1000, 'f'));
    EXPECT_EQ(readFile(today(6)).size(), 1000u);
    EXPECT_EQ(readFile(today(7)).size(), 1000u);
    EXPECT_EQ(readFile(today(8)).size(), 700u);
    EXPECT_EQ(r->currentFileName(), today(8));
    EXPECT_EQ(r->currentFileSize(), 700);
    EXPECT_EQ(readFile(today(4)).substr(900) + readFile(today(6)).substr(300) + readFile(today(7)) +
                  readFile(today(8)),
              std::string(2498, 'x') + "\r\n");
}

TEST_F(LogRotatorTest, CutFallsBetweenCarriageReturnAndLineFeed) {
    // Limit 1000, count 900, 250 buffered: file N completed with 100 bytes, N+1 gets 150.
    makeDir();
    writeFile(today(0), std::string(900, 'o'));
    auto r = make(1000);
    addRawLine(*r, 101, 'a');  // 99 'a' + CR | LF
    addRawLine(*r, 149, 'b');
    pass(*r);
    std::string first = readFile(today(0));
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(first.back(), '\r');
    std::string second = readFile(today(1));
    EXPECT_EQ(second.size(), 150u);
    EXPECT_EQ(second.front(), '\n');
    EXPECT_EQ(r->currentFileSize(), 150);
}

TEST_F(LogRotatorTest, AFileAlreadyOverTheLimitReceivesNothingMore) {
    makeDir();
    writeFile(today(0), std::string(1500, 'o'));
    auto r = make(1000);
    EXPECT_TRUE(r->isIfMaxFileSizeReached());
    addRawLine(*r, 10);
    pass(*r);
    EXPECT_EQ(readFile(today(0)).size(), 1500u);
    EXPECT_EQ(readFile(today(1)), std::string(8, 'x') + "\r\n");
}

TEST_F(LogRotatorTest, AFileFilledExactlyStaysCurrentUntilTheNextPass) {
    auto r = make(1000);
    addRawLine(*r, 1000);
    pass(*r);
    EXPECT_EQ(r->currentFileName(), today(0));
    EXPECT_EQ(r->currentFileSize(), 1000);
    addRawLine(*r, 10);
    pass(*r);
    EXPECT_EQ(readFile(today(0)).size(), 1000u);
    EXPECT_EQ(readFile(today(1)).size(), 10u);
}

TEST_F(LogRotatorTest, WritesOutWhenTheBufferExceedsTheLimitNotWhenItEqualsIt) {
    auto r = make(1000);
    addRawLine(*r, 1000);
    addRawLine(*r, 10);  // finds exactly 1000: only appended
    EXPECT_EQ(readFile(today(0)), "");
    EXPECT_EQ(r->bufferedBytes(), 1010u);
    addRawLine(*r, 20);  // finds 1010: the whole buffer goes into file 0, uncut
    EXPECT_EQ(readFile(today(0)).size(), 1010u);
    EXPECT_EQ(r->currentFileName(), today(1));
    EXPECT_TRUE(fileExists(today(1)));
    EXPECT_EQ(r->bufferedBytes(), 20u);
    // The write-out restarts the interval.
    clock.advance(60);
    r->TimelyFileWrite();
    EXPECT_EQ(r->bufferedBytes(), 20u);
}

TEST_F(LogRotatorTest, PassIsDueOnlyAfterMoreThanSixtySeconds) {
    auto r = make(1000, false);
    r->addEntry("ignored stamp", "192.168.0.5", "kernel: eth0 link up");
    clock.advance(60);
    {
        testutil::StdoutCapture out;
        r->TimelyFileWrite();
        EXPECT_EQ(out.take(), "");
    }
    EXPECT_EQ(readFile(today(0)), "");
    clock.advance(1);
    {
        testutil::StdoutCapture out;
        r->TimelyFileWrite();
        EXPECT_EQ(out.take(), today(0) + "  51  ][  0\n");
    }
    EXPECT_EQ(readFile(today(0)), "05-03-2008;14:07;192.168.0.5;kernel: eth0 link up\r\n");
}

// The wall clock set back an hour after the last write: the pass still comes about a minute
// after that write (by the steady clock), not an hour later.
TEST_F(LogRotatorTest, AWallClockSetBackDelaysAPassBySecondsNotAnHour) {
    auto r = make(1000);
    r->addEntry("", "", "line");
    clock.set(kMarch5 - 3600);
    clock.advance(61);
    EXPECT_FALSE(r->isWriteDue(clock.now()));
    clock.advance(1);
    EXPECT_TRUE(r->isWriteDue(clock.now()));
    testutil::StdoutCapture out;
    r->TimelyFileWrite();
    EXPECT_EQ(readFile(today(0)), "line\r\n");
}

TEST_F(LogRotatorTest, AnEmptyPassPrintsItsTraceAndRestartsTheInterval) {
    auto r = make(1000);
    EXPECT_EQ(pass(*r), today(0) + "  0  ][  0\n");
    EXPECT_EQ(readFile(today(0)), "");
    clock.advance(60);
    r->addEntry("", "", "x");
    {
        testutil::StdoutCapture out;
        r->TimelyFileWrite();
        EXPECT_EQ(out.take(), "");
    }
}

TEST_F(LogRotatorTest, ALimitOfZeroCountsAsOneByte) {
    auto r = make(0);
    r->addEntry("", "", "ab");  // "ab\r\n"
    pass(*r);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(readFile(today(n)).size(), 1u) << n;
    EXPECT_EQ(readFile(today(0)) + readFile(today(1)) + readFile(today(2)) + readFile(today(3)),
              "ab\r\n");
}

TEST_F(LogRotatorTest, ANegativeLimitTakesOneNextFileStepAndNeverCuts) {
    auto r = make(-5);
    addRawLine(*r, 3000);
    addRawLine(*r, 3000);  // no write-out: the limit taken as unsigned is huge
    EXPECT_EQ(r->bufferedBytes(), 6000u);
    pass(*r);
    EXPECT_EQ(readFile(today(0)).size(), 0u);
    EXPECT_EQ(readFile(today(1)).size(), 6000u);
}

TEST_F(LogRotatorTest, CountsPastTwoGibibytesDoNotOverflow) {
    // A sparse file just over 2^31 bytes, taken over at construction with the largest limit.
    makeDir();
    writeFile(today(0), "");
    const int64_t big = (int64_t{1} << 31) + 100;
    ASSERT_EQ(truncate(today(0).c_str(), big), 0);
    auto r = make(2097151 * 1024);
    EXPECT_EQ(r->currentFileSize(), big);
    EXPECT_TRUE(r->isIfMaxFileSizeReached());
    addRawLine(*r, 10);
    pass(*r);
    EXPECT_EQ(platform::pathStatus(today(0)).size, big);
    EXPECT_EQ(readFile(today(1)).size(), 10u);
}

TEST_F(LogRotatorTest, FileNumbersGoOnPast2147483647) {
    makeDir();
    writeFile(today(2147483647), std::string(1000, 'o'));
    auto r = make(1000);
    addRawLine(*r, 10);
    pass(*r);
    EXPECT_EQ(r->currentFileNumber(), 2147483648);
    EXPECT_EQ(readFile(logDir + "log05032008.2147483648.csv"), std::string(8, 'x') + "\r\n");
}

TEST_F(LogRotatorTest, FirstEntryOfANewDayClosesYesterdayAndStartsTodayAtZero) {
    clock.set(testutil::localTimeOf(2008, 3, 4, 23, 59, 0));
    auto r = make(1000, false);
    r->addEntry("", "10.0.0.7", "before midnight");
    pass(*r);  // 00:00:01 of 5 March: the pass still writes into the 4 March file
    EXPECT_EQ(readFile(file("04032008", 0)), "04-03-2008;23:59;10.0.0.7;before midnight\r\n");
    r->addEntry("", "10.0.0.7", "after midnight");
    EXPECT_EQ(r->currentFileName(), today(0));
    pass(*r);
    EXPECT_EQ(readFile(today(0)), "05-03-2008;00:00;10.0.0.7;after midnight\r\n");
    // Yesterday's file was archived by the roll-over.
    EXPECT_FALSE(fileExists(file("04032008", 0)));
    EXPECT_EQ(testutil::gunzipFile(file("04032008", 0) + ".gz"),
              "04-03-2008;23:59;10.0.0.7;before midnight\r\n");
}

TEST_F(LogRotatorTest, LinesBufferedBeforeMidnightGoIntoTheNewDaysFile) {
    clock.set(testutil::localTimeOf(2008, 3, 4, 23, 59, 30));
    auto r = make(1000);
    r->addEntry("", "", "late");
    clock.set(kMarch5);
    r->addEntry("", "", "early");
    pass(*r);
    EXPECT_EQ(readFile(today(0)), "late\r\nearly\r\n");
}

TEST_F(LogRotatorTest, ANextFileStepAfterMidnightCarriesTheNewDateAndTheRollOverContinuesIt) {
    clock.set(testutil::localTimeOf(2008, 3, 4, 23, 58, 0));
    auto r = make(100);
    addRawLine(*r, 150);
    pass(*r);  // 23:59:01 of 4 March: 100 bytes into 04032008.0, 50 into 04032008.1
    EXPECT_EQ(readFile(file("04032008", 0)).size(), 100u);
    EXPECT_EQ(readFile(file("04032008", 1)).size(), 50u);
    addRawLine(*r, 80);
    clock.set(kMarch5 - 14 * 3600);  // 00:07 of 5 March; no entry yet, so no roll-over
    pass(*r);  // 50 + 80 > 100: file 1 is completed, and the next step carries the new date
    EXPECT_EQ(readFile(file("04032008", 1)).size(), 100u);
    EXPECT_EQ(readFile(today(2)).size(), 30u);
    // The first entry of the new day continues today's file 2, with its size as the count.
    r->addEntry("", "", "new day");
    EXPECT_EQ(r->currentFileName(), today(2));
    EXPECT_EQ(r->currentFileSize(), 30);
}

std::error_code gListError;
std::error_code listUnlessFailing(const std::string& path, std::vector<std::string>& names) {
    if (gListError) return gListError;
    testutil::ScopedHooks real;
    real->listDirectory = nullptr;
    return platform::listDirectory(path, names);
}

// A directory that cannot be made or listed holds its rotator's lines, not the rotator: the
// operator reads one line on standard output (the listing message) and one on standard error
// when it begins, one when it ends, and the lines are written by the first pass that can.
TEST_F(LogRotatorTest, ADirectoryThatCannotBeMadeOrListedKeepsTheLinesUntilItCan) {
    testutil::ScopedHooks hooks;
    hooks->listDirectory = listUnlessFailing;
    const std::string blocker = dir.path() + "/10.0.0.66";
    struct Case {
        const char* name;
        std::string directory;
        std::function<void()> fail, heal;
        std::string error;  // as standard error shows it
    } cases[] = {
        {"cannot be listed", logDir, [] { gListError = platform::errnoCode(EACCES); },
         [] { gListError.clear(); }, "cannot list the directory " + logDir + ": Permission denied"},
        {"a file where the directory belongs", blocker + "/",
         [&] { writeFile(blocker, "in the way"); }, [&] { unlink(blocker.c_str()); },
         "cannot make the directory " + blocker + "/: Not a directory"},
        {"a name longer than a directory entry can be",
         dir.path() + "/" + std::string(300, 'n') + "/", [] {}, [] {},
         "cannot make the directory " + dir.path() + "/" + std::string(300, 'n') +
             "/: File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logDir = c.directory;
        c.fail();
        std::unique_ptr<LogRotator> r;
        std::string out, err;
        {
            testutil::StdoutCapture outCapture;
            testutil::StderrCapture errCapture;
            r = make(1000);
            r->addEntry("", "", "one");
            pass(*r);
            r->addEntry("", "", "two");
            pass(*r);
            out = outCapture.take();
            err = errCapture.take();
        }
        EXPECT_TRUE(r->failure());
        const int code = r->failure().value();
        EXPECT_EQ(out, "Invalid File Handle. GetLastError reports " + std::to_string(code) + "\n");
        EXPECT_EQ(err, "brindleaf: " + c.error + "; its lines wait for a later pass\n");
        EXPECT_EQ(r->bufferedBytes(), 10u);
        EXPECT_FALSE(r->flushAll());
        c.heal();
        if (c.error.find("too long") != std::string::npos) continue;  // it never heals
        {
            testutil::StdoutCapture outCapture;
            testutil::StderrCapture errCapture;
            pass(*r);
            EXPECT_EQ(errCapture.take(), "brindleaf: using the directory " + logDir + " again\n");
        }
        EXPECT_FALSE(r->failure());
        EXPECT_EQ(readFile(logDir + "log05032008.0.csv"), "one\r\ntwo\r\n");
    }
}

// A directory removed while the server runs is made again at the next pass, and the series
// begins anew in it.
TEST_F(LogRotatorTest, ADirectoryRemovedWhileRunningIsMadeAgain) {
    auto r = make(1000);
    r->addEntry("", "", "before");
    pass(*r);
    testutil::removeTree(logDir);
    r->addEntry("", "", "after");
    testutil::StderrCapture err;
    pass(*r);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(readFile(today(0)), "after\r\n");
}

TEST_F(LogRotatorTest, FilesAndDirectoriesAreNotWorldReadable) {
    mode_t old = umask(022);
    auto r = make(1000);
    umask(old);
    struct stat sb;
    ASSERT_EQ(stat(logDir.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0750u);
    ASSERT_EQ(stat(today(0).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(LogRotatorTest, AnExistingFileKeepsItsMode) {
    makeDir();
    writeFile(today(0), "old\r\n");
    chmod(today(0).c_str(), 0604);
    auto r = make(1000);
    r->addEntry("", "", "new");
    pass(*r);
    struct stat sb;
    ASSERT_EQ(stat(today(0).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0604u);
}

// After a long outage a buffer may hold hundreds of megabytes; once they are written the
// memory goes back. What ordinary traffic fills between passes (up to the cut size) is kept,
// so a busy buffer is not grown again at every pass.
TEST(LineBuffer, GivesTheMemoryOfABacklogBackOnceItIsWritten) {
    MemoryBound bound;
    LineBuffer buffer(bound);
    const std::string text(200, 't');
    auto fill = [&](size_t bytes, uint32_t cutSize) {
        while (buffer.size() < bytes)
            buffer.appendLine(1, true, "", "", 0, text.data(), text.size(), cutSize);
    };
    fill(32u << 20, 1u << 20);  // 32 MiB behind a 1 MiB cut size
    EXPECT_GE(buffer.capacity(), 32u << 20);
    buffer.consume(buffer.size() / 2);
    EXPECT_GE(buffer.capacity(), 16u << 20) << "still holding lines";
    buffer.clear();
    EXPECT_LT(buffer.capacity(), 1u << 20);
    EXPECT_EQ(bound.unwritten(), 0);

    fill(8u << 20, 10u << 20);  // a busy pass under a 10 MiB cut size
    const size_t busy = buffer.capacity();
    buffer.clear();
    EXPECT_EQ(buffer.capacity(), busy);
}

// The name of the file whose writes fail with ENOSPC, as on a full disk.
std::string gFullFile;
std::error_code fullIfNamed(const std::string& name) {
    return name == gFullFile ? platform::errnoCode(ENOSPC) : std::error_code();
}

// The current file on a full disk: every write to it fails with ENOSPC until it heals.
class FailingDiskTest : public LogRotatorTest {
  protected:
    void failCurrent(const LogRotator& r) {
        gFullFile = r.currentFileName();
        hooks->writeFile = fullIfNamed;
    }
    void heal(const LogRotator&) { gFullFile.clear(); }
    testutil::ScopedHooks hooks;
};

TEST_F(FailingDiskTest, LinesThatCouldNotBeWrittenArriveOnceTheFileCanBeWritten) {
    auto r = make(1000);
    failCurrent(*r);
    r->addEntry("", "", "one");
    r->addEntry("", "", "two");
    {
        testutil::StderrCapture err;
        pass(*r);
        r->addEntry("", "", "three");
        pass(*r);
        std::string text = err.take();
        // One line for the whole run of failures, naming the file and the reason.
        EXPECT_EQ(text, "brindleaf: cannot write " + today(0) + ": No space left on device\n");
    }
    EXPECT_EQ(r->bufferedBytes(), 17u);
    EXPECT_EQ(r->currentFileSize(), 0);
    EXPECT_FALSE(fileExists(today(1)));  // no next-file step on a failed write
    heal(*r);
    testutil::StderrCapture err;
    pass(*r);
    EXPECT_NE(err.take().find("writing " + today(0) + " again"), std::string::npos);
    EXPECT_EQ(readFile(today(0)), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(r->bufferedBytes(), 0u);
}

TEST_F(FailingDiskTest, AFailedWriteOutKeepsTheLinesAndTheCut) {
    auto r = make(100);
    addRawLine(*r, 60);
    failCurrent(*r);
    {
        testutil::StderrCapture err;
        addRawLine(*r, 60);
        addRawLine(*r, 10);  // finds 120 > 100: the write-out fails
        addRawLine(*r, 10);  // the same second: not tried again
        EXPECT_EQ(err.take(),
                  "brindleaf: cannot write " + today(0) + ": No space left on device\n");
    }
    EXPECT_EQ(r->currentFileName(), today(0));
    heal(*r);
    testutil::StderrCapture err;
    pass(*r);
    // Byte-exact once writing works: 100 into file 0, the other 40 into file 1.
    EXPECT_EQ(readFile(today(0)).size(), 100u);
    EXPECT_EQ(readFile(today(1)).size(), 40u);
}

TEST_F(FailingDiskTest, PastTheMemoryBoundTheOldestLinesAreDroppedAndCounted) {
    MemoryBound small(1000);
    RotatorContext smallContext(clock, small, Reporter::standard());
    auto r = std::make_unique<LogRotator>(smallContext, logDir, 1000000, true);
    failCurrent(*r);
    std::string err;
    {
        testutil::StderrCapture capture;
        for (int i = 0; i < 300; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "line %03d", i);  // 10 bytes with CR LF
            r->addEntry("", "", text);
        }
        pass(*r);
        err = capture.take();
    }
    EXPECT_LE(small.unwritten(), 1000);
    EXPECT_NE(err.find("dropped"), std::string::npos) << err;
    heal(*r);
    {
        testutil::StderrCapture capture;
        pass(*r);
    }
    // What is kept is the newest lines, whole and in order.
    std::string kept = readFile(today(0));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.substr(kept.size() - 10), "line 299\r\n");
    EXPECT_EQ(kept.size() % 10, 0u);
    EXPECT_EQ(kept.substr(0, 5), "line ");
}

TEST_F(FailingDiskTest, FlushAllWritesEverythingWithTheNormalCuts) {
    auto r = make(100);
    for (int i = 0; i < 3; ++i) addRawLine(*r, 50);
    testutil::StdoutCapture out;
    EXPECT_TRUE(r->flushAll());
    EXPECT_EQ(readFile(today(0)).size(), 100u);
    EXPECT_EQ(readFile(today(1)).size(), 50u);
    failCurrent(*r);
    addRawLine(*r, 50);
    testutil::StderrCapture err;
    EXPECT_FALSE(r->flushAll());
    EXPECT_EQ(r->unwrittenLines(), 1u);
}

// Archiving at the first entry of a new day.
class ArchiveTest : public LogRotatorTest {
  protected:
    // A rotator made on 4 March whose first entry of 5 March triggers the roll-over.
    void rollOver() {
        clock.set(testutil::localTimeOf(2008, 3, 4, 22, 0, 0));
        auto r = make(1000);
        clock.set(kMarch5);
        r->addEntry("", "", "today");
    }
};

TEST_F(ArchiveTest, YesterdaysFilesBecomeGzipArchivesAndNothingElseIsTouched) {
    makeDir();
    const std::string yesterday[] = {"log04032008.0.csv",     "log04032008.1.csv",
                                     "log04032008.2.csv",     "log04032008.txt",
                                     "log04032008.0.csv.old", "old-log04032008.5.csv"};
    const std::string untouched[] = {"log05032008.0.csv", "log03032008.0.csv", "log04032007.0.csv",
                                     "log04032008.3.csv.gzip", "notes.gz.log04032008"};
    for (const std::string& name : yesterday) writeFile(logDir + name, "bytes of " + name + "\r\n");
    for (const std::string& name : untouched) writeFile(logDir + name, "keep " + name);
    ASSERT_EQ(mkdir((logDir + "log04032008.dir").c_str(), 0750), 0);
    // An archive of the same name is replaced.
    writeFile(logDir + "log04032008.1.csv.gz", "stale");

    testutil::StderrCapture err;  // the subdirectory cannot be archived: one line
    rollOver();
    err.take();

    for (const std::string& name : yesterday) {
        EXPECT_FALSE(fileExists(logDir + name)) << name;
        EXPECT_EQ(testutil::gunzipFile(logDir + name + ".gz"), "bytes of " + name + "\r\n");
    }
    for (const std::string& name : untouched) {
        EXPECT_EQ(readFile(logDir + name), "keep " + name) << name;
    }
    EXPECT_TRUE(platform::pathStatus(logDir + "log04032008.dir").isDirectory);
    EXPECT_FALSE(fileExists(logDir + "log04032008.dir.gz"));
}

TEST_F(ArchiveTest, AFailingArchiveLeavesTheLogFileInPlace) {
    makeDir();
    writeFile(logDir + "log04032008.0.csv", "precious\r\n");
    writeFile(logDir + "log04032008.1.csv", "also precious\r\n");
    // The archive of file 0 goes to a full disk.
    testutil::ScopedHooks hooks;
    hooks->writeArchive = [](const std::string& name) {
        return name.find("log04032008.0.csv") != std::string::npos ? platform::errnoCode(ENOSPC)
                                                                   : std::error_code();
    };
    testutil::StderrCapture err;
    rollOver();
    std::string text = err.take();
    EXPECT_EQ(readFile(logDir + "log04032008.0.csv"), "precious\r\n");
    EXPECT_FALSE(fileExists(logDir + "log04032008.0.csv.gz"));
    EXPECT_FALSE(fileExists(logDir + "log04032008.0.csv.gz.tmp"));
    EXPECT_NE(text.find("log04032008.0.csv"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The other file is archived all the same.
    EXPECT_EQ(testutil::gunzipFile(logDir + "log04032008.1.csv.gz"), "also precious\r\n");
}

TEST_F(ArchiveTest, TheDayAfterTheSwitchToSummerTimeArchivesYesterday) {
    testutil::ScopedTimeZone berlin("Europe/Berlin");
    makeDir();
    writeFile(logDir + "log30032008.0.csv", "sunday\r\n");
    clock.set(testutil::localTimeOf(2008, 3, 30, 23, 0, 0));
    auto r = make(1000);
    // 00:30 on 31 March is only 23.5 hours after the start of 30 March.
    clock.set(testutil::localTimeOf(2008, 3, 31, 0, 30, 0));
    r->addEntry("", "", "monday");
    EXPECT_FALSE(fileExists(logDir + "log30032008.0.csv"));
    EXPECT_EQ(testutil::gunzipFile(logDir + "log30032008.0.csv.gz"), "sunday\r\n");
    EXPECT_EQ(r->currentFileName(), file("31032008", 0));
}

// A listing that fails at the roll-over: the lines wait, and the first pass that can list the
// directory finds the new day's file and archives the day before.
TEST_F(ArchiveTest, ADirectoryThatCannotBeListedAtTheRollOverIsTriedAgain) {
    clock.set(testutil::localTimeOf(2008, 3, 4, 22, 0, 0));
    auto r = make(1000);
    r->addEntry("", "", "buffered");
    pass(*r);
    r->addEntry("", "", "late");
    clock.set(kMarch5);
    testutil::ScopedHooks hooks;
    hooks->listDirectory = listUnlessFailing;
    gListError = platform::errnoCode(EIO);
    {
        testutil::StdoutCapture out;
        testutil::StderrCapture err;
        r->addEntry("", "", "today");
        pass(*r);
        EXPECT_EQ(out.take(),
                  "Invalid File Handle. GetLastError reports " + std::to_string(EIO) + "\n");
        EXPECT_NE(err.take().find("cannot list the directory " + logDir), std::string::npos);
    }
    EXPECT_EQ(r->failure(), platform::errnoCode(EIO));
    EXPECT_EQ(r->bufferedBytes(), 13u);  // what was buffered is still there to be written
    gListError.clear();
    testutil::StderrCapture err;
    pass(*r);
    EXPECT_EQ(readFile(today(0)), "late\r\ntoday\r\n");
    EXPECT_EQ(testutil::gunzipFile(file("04032008", 0) + ".gz"), "buffered\r\n");
    EXPECT_FALSE(fileExists(file("04032008", 0)));
}

// directory_day_mb: a line that would take the day's bytes (its series on disk, and what the
// buffer holds) past the limit is dropped and counted; the time past the limit is told when
// it begins and when it ends, with its day or a change of the limit.
class DayLimitTest : public LogRotatorTest {
  protected:
    testutil::CapturedReporter told;
    RotatorContext toldContext{clock, bound, told.reporter};
    std::unique_ptr<LogRotator> makeTold(int cut) {
        return std::make_unique<LogRotator>(toldContext, logDir, cut, true);
    }
    bool addLine(LogRotator& r, size_t bytes) {
        return r.addEntry(clock.now(), 0, "192.168.0.5", 11, std::string(bytes - 2, 'y').data(),
                          bytes - 2);
    }
};

TEST_F(DayLimitTest, ALineThatWouldPassTheDaysBytesIsDroppedAndTheTimePastTheLimitIsTold) {
    makeDir();
    writeFile(today(0), std::string(600, 'a'));
    writeFile(today(1), std::string(300, 'b'));
    writeFile(file("04032008", 0), std::string(5000, 'c'));  // another day's
    writeFile(today(0) + ".gz", std::string(5000, 'd'));     // no log file of the series
    auto r = makeTold(100000);
    r->setDayLimit(1000);
    // The worked example: 900 on disk, 60 buffered, then 50 (1010) and 40 (1000).
    const struct {
        size_t bytes;
        bool kept;
    } steps[] = {{60, true}, {50, false}, {40, true}, {3, false}};
    for (const auto& step : steps) EXPECT_EQ(addLine(*r, step.bytes), step.kept) << step.bytes;
    EXPECT_EQ(r->dayLimitDropped(), 2u);
    EXPECT_EQ(toldContext.writes.dayLimitDropped.get(), 2u);
    EXPECT_TRUE(r->dayLimited());
    const std::string began = "brindleaf: directory " + logDir +
                              " reached its limit of 1000 bytes for 05-03-2008: its lines are "
                              "dropped until the day ends\n";
    EXPECT_EQ(told.err(), began);
    {
        testutil::StdoutCapture quiet;
        r->flushAll();
    }
    EXPECT_EQ(readFile(today(1)).size(), 300u + 60u + 40u);
    // Written, the bytes are on disk: still no room.
    EXPECT_FALSE(addLine(*r, 3));
    // The owner's look before the day ends tells nothing; after it, the end.
    r->endDayLimitIfDayChanged(clock.now() + 60);
    EXPECT_EQ(told.err(), began);
    r->endDayLimitIfDayChanged(testutil::localTimeOf(2008, 3, 6, 0, 0, 1));
    EXPECT_EQ(told.err(), began + "brindleaf: directory " + logDir +
                              " takes lines again (a new day): 3 lines were dropped past its "
                              "limit on 05-03-2008\n");
    EXPECT_FALSE(r->dayLimited());
    // The new day's first line finds an empty series.
    clock.set(testutil::localTimeOf(2008, 3, 6, 0, 0, 2));
    testutil::StdoutCapture quiet;
    EXPECT_TRUE(addLine(*r, 900));
    EXPECT_FALSE(addLine(*r, 101));
    EXPECT_EQ(r->dayLimitDropped(), 4u);
}

TEST_F(DayLimitTest, AChangedLimitEndsTheTimePastItAndHoldsFromTheNextLine) {
    auto r = makeTold(100000);
    r->setDayLimit(100);
    EXPECT_TRUE(addLine(*r, 100));
    EXPECT_FALSE(addLine(*r, 10));
    r->setDayLimit(150);
    EXPECT_NE(told.err().find(" takes lines again (its day limit changed): 1 line was dropped"),
              std::string::npos)
        << told.err();
    EXPECT_TRUE(addLine(*r, 50));
    EXPECT_FALSE(addLine(*r, 10));
    r->setDayLimit(0);
    EXPECT_NE(told.err().find(" takes lines again (its day limit is off): 1 line was dropped"),
              std::string::npos);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(addLine(*r, 1000));
    EXPECT_EQ(r->dayLimitDropped(), 2u);
    EXPECT_EQ(toldContext.dayLimited, 0u);
}

// A replayed line whose beginning its file holds was kept by the run that received it: the day's
// bytes on disk count that beginning, and the line must not be counted twice.
//   limit 1070, the file of 1000 bytes holds the first 30 of line 7 (100 bytes): line 7 is
//   kept (1070), line 8 (10 bytes) is dropped.
TEST_F(DayLimitTest, AReplayedLineWhoseBeginningIsInItsFileIsKept) {
    makeDir();
    writeFile(today(0), std::string(970, 'a') + std::string(30, 'y'));
    SlotState slot;
    slot.date = "05032008";
    slot.fileNo = 0;
    slot.fileSize = 1000;
    slot.firstId = 7;
    slot.firstOffset = 30;
    slot.nextId = 8;
    LogRotator r(toldContext, logDir, 100000, true, slot);
    r.setDayLimit(1070);
    r.replayEntry(clock.now(), 7, "192.168.0.5", 11, std::string(98, 'y').data(), 98);
    r.replayEntry(clock.now(), 8, "192.168.0.5", 11, std::string(8, 'z').data(), 8);
    EXPECT_EQ(r.dayLimitDropped(), 1u);
    testutil::StdoutCapture quiet;
    r.flushAll();
    EXPECT_EQ(readFile(today(0)), std::string(970, 'a') + std::string(98, 'y') + "\r\n");
}

}  // namespace
