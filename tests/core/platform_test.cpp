#include "core/platform.h"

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
    const mode_t saved = umask(022);
    EXPECT_FALSE(platform::makeDirectories(deep));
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
    std::vector<std::string> names = {"stale"};
    ASSERT_FALSE(platform::listDirectory(dir.path(), names));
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
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
}

TEST(Platform, ErrnoCodesCarryTheSystemText) {
    EXPECT_EQ(platform::errnoCode(ENOSPC).message(), "No space left on device");
    EXPECT_FALSE(std::error_code());
}

TEST(Platform, SystemClockIsTheWallClock) {
    const time_t before = time(nullptr);
    const time_t now = platform::systemClock().now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, time(nullptr));
}

TEST(PlatformEvent, StaysRaisedAndWakesAWaiterInAnotherThread) {
    platform::Event event;
    EXPECT_FALSE(event.raised());
    EXPECT_FALSE(event.wait(20)) << "nothing raised: the wait runs out";
    std::thread raiser([&] {
        platform::sleepMs(50);
        event.raise();
    });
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
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 400)
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " open files";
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
    std::vector<Case> cases = {{100, 200}, {200, 200}, {300, 300}, {250, 300}};
    if (saved.rlim_max != RLIM_INFINITY) cases.push_back({saved.rlim_max + 1000, saved.rlim_max});
    for (const Case& c : cases) {
        EXPECT_EQ(platform::raiseOpenFilesLimit(c.wanted), c.limit) << c.wanted;
        struct rlimit now;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, c.limit) << "in force after " << c.wanted;
    }
}

}  // namespace
