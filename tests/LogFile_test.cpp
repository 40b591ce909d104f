/*
 * Checks LogFile in a temporary directory. open returns an error code that is false on success,
 * write returns the bytes taken and sets its error code, and close leaves the file shut. The cases
 * cover a new file's mode, appending to what an existing file holds, and the errno values from
 * writing while unopened, opening under a missing directory, and writing to a full device.
 */
#include "LogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"
#include "platform.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

class LogFileTest : public testutil::TempDirTest {};

TEST_F(LogFileTest, CreatesWithMode0640AndAppendsKeepingWhatWasThere) {
    const std::string name = dir.file("log05032008.0.csv");
    LogFile file;
    // Under umask 022 a create with 0666 would give 0644, so a result of 0640 must come from the
    // mode LogFile asks for. The old mask is restored at once.
    const mode_t saved = umask(022);
    ASSERT_FALSE(file.open(name));
    umask(saved);
    std::error_code error;
    EXPECT_EQ(file.write("one\r\n", 5, error), 5u);
    EXPECT_FALSE(error);
    file.close();
    EXPECT_FALSE(file.isOpen());
    // Reopening the same name appends, so the first line must still be there when the file is read
    // back.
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
    const std::string full = dir.file("full");
    // /dev/full opens like any file but fails every write with ENOSPC. The link lets the test open
    // it under a name in the test directory, with the same LogFile that just failed to open.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    ASSERT_FALSE(file.open(full));
    EXPECT_EQ(file.write("lost\r\n", 6, error), 0u);
    EXPECT_EQ(error, platform::errnoCode(ENOSPC));
}

}  // namespace
