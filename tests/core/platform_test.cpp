/*
 * Tests the platform layer against a real temporary directory: directory creation and listing,
 * path status, bounded whole-file reads, replaceable hooks, errno-based error codes, the wall
 * clock, a cross-thread event and the open-files limit. These functions report failure as a
 * std::error_code, so an empty, false code is success; that is why success is asserted with
 * EXPECT_FALSE. Tests that touch process-wide state (umask, hooks, the open-files limit) put it
 * back before they end.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

namespace {

using testutil::writeFile;

class PlatformTest : public testutil::TempDirTest {};

TEST_F(PlatformTest, MakeDirectoriesCreatesParentsWithMode0750AndAcceptsAnExistingOne) {
    const std::string deep = dir.file("a/b/c/");
    // The umask is fixed so the expected mode does not depend on the caller's. 0750 & ~022 stays
    // 0750, while a umask of 077 would give 0700 and fail the mode check.
    const mode_t saved = umask(022);
    EXPECT_FALSE(platform::makeDirectories(deep));
    // A second call on the same path checks that creating directories twice is harmless.
    EXPECT_FALSE(platform::makeDirectories(deep)) << "an existing directory is success";
    umask(saved);
    for (const char* part : {"a", "a/b", "a/b/c"}) {
        struct stat sb;
        ASSERT_EQ(stat(dir.file(part).c_str(), &sb), 0) << part;
        EXPECT_TRUE(S_ISDIR(sb.st_mode)) << part;
        EXPECT_EQ(sb.st_mode & 0777, 0750u) << part;
    }
}

TEST_F(PlatformTest, MakeDirectoriesReportsTheStepThatFailed) {
    writeFile(dir.file("file"), "x");
    // The empty path fails with ENOENT. A trailing-slash path through a regular file, or the file
    // itself, fails with ENOTDIR.
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"", ENOENT},
        {dir.file("file/below/"), ENOTDIR},  // a regular file where a directory belongs
        {dir.file("file"), ENOTDIR},         // exists, but is no directory
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::makeDirectories(c.path), platform::errnoCode(c.error)) << c.path;
    }
}

TEST_F(PlatformTest, ListingGivesEveryEntryButDotAndDotDot) {
    writeFile(dir.file("one"), "");
    writeFile(dir.file(".hidden"), "");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0750), 0);
    // The vector starts with a stale name so the check proves that listing replaces the contents
    // rather than appending to them.
    std::vector<std::string> names = {"stale"};
    ASSERT_FALSE(platform::listDirectory(dir.path(), names));
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "sub"}));
    EXPECT_EQ(platform::listDirectory(dir.file("missing"), names), platform::errnoCode(ENOENT));
    EXPECT_EQ(platform::listDirectory(dir.file("one"), names), platform::errnoCode(ENOTDIR));
}

TEST_F(PlatformTest, PathStatusTellsDirectoriesAndSizes) {
    writeFile(dir.file("five"), "12345");
    const platform::PathStatus file = platform::pathStatus(dir.file("five"));
    EXPECT_TRUE(file.exists);
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.size, 5);
    EXPECT_TRUE(platform::pathStatus(dir.path()).isDirectory);
    EXPECT_FALSE(platform::pathStatus(dir.file("missing")).exists);
}

// A whole file up to a bound, from a path or from a descriptor the caller opened. /proc's
// files are regular files whose size reads 0: they stand for a file that grows while it is
// read. A descriptor open only for writing stands for a read that fails.
TEST_F(PlatformTest, ReadFileTakesAWholeRegularFileUpToTheBound) {
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("sixteen"), "0123456789abcdef");
    ASSERT_EQ(symlink(dir.file("sixteen").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        size_t bound;
        std::error_code error;
        std::string read;
        int openFlags;  // 0: the path is read; else it is opened so and its descriptor read
    } cases[] = {
        {"missing", dir.file("missing"), 16, platform::errnoCode(ENOENT), "", 0},
        {"a directory", dir.path(), 16, platform::notRegularFile(), "", 0},
        {"a FIFO, not waited for", dir.file("fifo"), 16, platform::notRegularFile(), "", 0},
        {"over the bound", dir.file("sixteen"), 15, platform::fileTooLarge(), "", 0},
        {"empty", dir.file("empty"), 16, {}, "", 0},
        {"exactly the bound", dir.file("sixteen"), 16, {}, "0123456789abcdef", 0},
        {"a link, followed", dir.file("link"), 100, {}, "0123456789abcdef", 0},
        {"grown past the bound", "/proc/self/status", 16, platform::fileGrewTooLarge(), "", 0},
        {"from a descriptor", dir.file("sixteen"), 16, {}, "0123456789abcdef", O_RDONLY},
        {"a read that fails", dir.file("sixteen"), 16, platform::errnoCode(EBADF), "", O_WRONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from "stale", so the expected output proves the out string is emptied
        // on each failure and replaced on each success.
        std::string out = "stale";
        if (c.openFlags == 0) {
            EXPECT_EQ(platform::readFile(c.path, c.bound, out), c.error);
        } else {
            const int fd = open(c.path.c_str(), c.openFlags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(platform::readFile(fd, c.bound, out), c.error);
            close(fd);
        }
        EXPECT_EQ(out, c.read);
    }
}

// Each replacement returns a fixed, recognisable result (EIO, EROFS, 95), so the test can tell the
// hook from the real call.
std::error_code refuseEverything(const std::string&, std::vector<std::string>&) {
    return platform::errnoCode(EIO);
}
std::error_code refuseMkdir(const std::string&) {
    return platform::errnoCode(EROFS);
}
int fullMemory() {
    return 95;
}

TEST_F(PlatformTest, HooksReplaceTheFallibleCallsUntilCleared) {
    std::vector<std::string> names;
    {
        // The hooks act only inside this block. After it, the real calls must run again, which the
        // success results and the 0..100 memory load show.
        testutil::ScopedHooks hooks;
        hooks->listDirectory = refuseEverything;
        hooks->makeDirectories = refuseMkdir;
        hooks->memoryLoad = fullMemory;
        EXPECT_EQ(platform::listDirectory(dir.path(), names), platform::errnoCode(EIO));
        EXPECT_EQ(platform::makeDirectories(dir.file("x/")), platform::errnoCode(EROFS));
        EXPECT_EQ(platform::memoryLoadPercent(), 95);
    }
    EXPECT_FALSE(platform::listDirectory(dir.path(), names));
    EXPECT_FALSE(platform::makeDirectories(dir.file("x/")));
    const int load = platform::memoryLoadPercent();
    // The real memory load varies, so only its range is checked.
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
}

TEST(Platform, ErrnoCodesCarryTheSystemText) {
    EXPECT_EQ(platform::errnoCode(ENOSPC).message(), "No space left on device");
    // A default-constructed error_code is false, the success value every test above relies on.
    EXPECT_FALSE(std::error_code());
}

TEST(Platform, SystemClockIsTheWallClock) {
    // The platform clock's reading must fall between two time() readings taken around it.
    const time_t before = time(nullptr);
    const time_t now = platform::systemClock().now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
}

TEST(PlatformEvent, StaysRaisedAndWakesAWaiterInAnotherThread) {
    platform::Event event;
    EXPECT_FALSE(event.raised());
    // With nothing raised, a short wait returns false once it runs out.
    EXPECT_FALSE(event.wait(20)) << "nothing raised: the wait runs out";
    std::thread raiser([&] {
        // The raiser sleeps first, so the waiter below is most likely already blocked when the
        // event is raised.
        platform::sleepMs(50);
        event.raise();
    });
    // The long bound only guards against a hang. A raise should end the wait well before it.
    EXPECT_TRUE(event.wait(10000));
    raiser.join();
    EXPECT_TRUE(event.raised());
    EXPECT_TRUE(event.wait(0)) << "a raised event stays raised";
}

// The soft limit of open files rises toward what is wanted, as far as the hard limit, and
// never falls; the test lowers its own soft limit first and puts it back after.
TEST(Platform, OpenFilesLimitRisesTowardWhatIsWantedUpToTheHardLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The cases need a soft limit of up to 300, so a hard limit below 400 leaves no room to test.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 400)
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " open files";
    // Restore holds a reference to the saved limits and sets them back on every exit, including a
    // failed ASSERT.
    struct Restore {
        const struct rlimit& limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    struct rlimit lowered = saved;
    lowered.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    struct Case {
        uint64_t wanted;
        uint64_t limit;
    };
    // Starting from a soft limit of 200: wanting 100 leaves 200 (it never falls), 200 keeps 200,
    // 300 raises it to 300, then 250 leaves 300.
    std::vector<Case> cases = {{100, 200}, {200, 200}, {300, 300}, {250, 300}};
    // Wanting more than a finite hard limit stops at the hard limit. With no hard limit there is
    // no cap to test.
    if (saved.rlim_max != RLIM_INFINITY) cases.push_back({saved.rlim_max + 1000, saved.rlim_max});
    for (const Case& c : cases) {
        EXPECT_EQ(platform::raiseOpenFilesLimit(c.wanted), c.limit) << c.wanted;
        struct rlimit now;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, c.limit) << "in force after " << c.wanted;
    }
}

}  // namespace
