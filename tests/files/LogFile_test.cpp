#include "files/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

class LogFileTest : public testutil::TempDirTest {};

TEST_F(LogFileTest, CreatesWithMode0640AndAppendsKeepingWhatWasThere) {
    const std::string name = dir.file("log05032008.0.csv");
    LogFile file;
    const mode_t saved = umask(022);
    ASSERT_FALSE(file.open(name));
    umask(saved);
    std::error_code error;
    EXPECT_EQ(file.write("one\r\n", 5, error), 5u);
    EXPECT_FALSE(error);
    file.close();
    EXPECT_FALSE(file.isOpen());
    ASSERT_FALSE(file.open(name));
    EXPECT_EQ(file.write("two\r\n", 5, error), 5u);
    file.close();
    EXPECT_EQ(readFile(name), "one\r\ntwo\r\n");
    struct stat sb;
    ASSERT_EQ(stat(name.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, AnExistingFileKeepsItsMode) {
    const std::string name = dir.file("kept");
    writeFile(name, "old\r\n");
    ASSERT_EQ(chmod(name.c_str(), 0604), 0);
    LogFile file;
    ASSERT_FALSE(file.open(name));
    std::error_code error;
    file.write("new\r\n", 5, error);
    file.close();
    struct stat sb;
    ASSERT_EQ(stat(name.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0604u);
    EXPECT_EQ(readFile(name), "old\r\nnew\r\n");
}

TEST_F(LogFileTest, FailuresComeBackWithTheirErrno) {
    LogFile file;
    std::error_code error;
    // Not open: nothing written, EBADF.
    EXPECT_EQ(file.write("x", 1, error), 0u);
    EXPECT_EQ(error, platform::errnoCode(EBADF));
    // A directory that is not there: the open fails, the name is kept for the report.
    const std::string missing = dir.file("no/such/file");
    EXPECT_EQ(file.open(missing), platform::errnoCode(ENOENT));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.name(), missing);
    // A full disk: the write takes nothing.
    testutil::ScopedHooks hooks;
    hooks->writeFile = [](const std::string&) { return platform::errnoCode(ENOSPC); };
    ASSERT_FALSE(file.open(dir.file("full")));
    EXPECT_EQ(file.write("lost\r\n", 6, error), 0u);
    EXPECT_EQ(error, platform::errnoCode(ENOSPC));
}

// Whoever may write in a log directory can put something else where the current file belongs:
// the server (as root) must not append to a file a link names, nor wait for a FIFO's reader,
// nor write to a device. Each is refused at the open, and what it names is left as it was.
TEST_F(LogFileTest, OnlyARegularFileIsOpenedNeverThroughALinkAndNeverWaiting) {
    const std::string elsewhere = dir.file("elsewhere");
    writeFile(elsewhere, "not the server's\n");
    int reader = -1;
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::error_code error;
    } cases[] = {
        {"a link to a file", [&](const std::string& n) { symlink(elsewhere.c_str(), n.c_str()); },
         platform::errnoCode(ELOOP)},
        {"a link to a missing file (it would be made elsewhere)",
         [&](const std::string& n) { symlink(dir.file("made").c_str(), n.c_str()); },
         platform::errnoCode(ELOOP)},
        {"a FIFO nobody reads", [](const std::string& n) { mkfifo(n.c_str(), 0600); },
         platform::errnoCode(ENXIO)},
        {"a FIFO with a reader",
         [&](const std::string& n) {
             mkfifo(n.c_str(), 0600);
             reader = open(n.c_str(), O_RDONLY | O_NONBLOCK);
         },
         platform::notRegularFile()},
        {"a device", [](const std::string& n) { mknod(n.c_str(), S_IFCHR | 0600, makedev(1, 3)); },
         platform::notRegularFile()},
        {"a directory", [](const std::string& n) { mkdir(n.c_str(), 0700); },
         platform::errnoCode(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir.file("log05032008.0.csv");
        testutil::removeTree(name);
        c.plant(name);
        LogFile file;
        EXPECT_EQ(file.open(name), c.error);
        EXPECT_FALSE(file.isOpen());
        std::error_code error;
        EXPECT_EQ(file.write("x\r\n", 3, error), 0u);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO was written";
            close(reader);
            reader = -1;
        }
    }
    EXPECT_EQ(readFile(elsewhere), "not the server's\n");
    EXPECT_FALSE(testutil::fileExists(dir.file("made")));
}

}  // namespace
