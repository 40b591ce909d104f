// One server to an output directory: the lock is taken, found held by another process (which
// is named), or cannot be had at all; it lives as long as its holder. The refusal a second
// server prints: tests/system/journal_system_test.cpp.
#include "journal/DirectoryLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

// Another process that takes the lock on `directory` and holds it until release().
class OtherHolder {
  public:
    explicit OtherHolder(const std::string& directory) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            DirectoryLock lock;
            const char taken = lock.take(directory) == DirectoryLock::Outcome::Taken ? 'y' : 'n';
            (void)!write(ready[1], &taken, 1);
            char c;
            (void)!read(done[0], &c, 1);  // until the parent closes its end
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        release_ = done[1];
        char taken = 'n';
        taken_ = read(ready[0], &taken, 1) == 1 && taken == 'y';
        close(ready[0]);
    }
    ~OtherHolder() { release(); }
    bool holds() const { return pid_ > 0 && taken_; }
    pid_t pid() const { return pid_; }
    // Ends the process, and with it its lock.
    void release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool taken_ = false;
};

class DirectoryLockTest : public testutil::TempDirTest {};

TEST_F(DirectoryLockTest, TakenHeldByAnotherProcessOrFailed) {
    testutil::writeFile(dir.file("file"), "");
    const struct {
        const char* name;
        std::string directory;
        bool otherHolds;
        DirectoryLock::Outcome outcome;
        int err;  // of the outcome; 0: none
    } cases[] = {
        {"free", dir.path(), false, DirectoryLock::Outcome::Taken, 0},
        {"held by another process", dir.path(), true, DirectoryLock::Outcome::Held, EWOULDBLOCK},
        {"missing", dir.file("missing"), false, DirectoryLock::Outcome::Failed, ENOENT},
        {"not a directory", dir.file("file"), false, DirectoryLock::Outcome::Failed, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherHolder other(c.directory);
        if (!c.otherHolds) other.release();
        ASSERT_EQ(other.holds(), c.otherHolds);
        DirectoryLock lock;
        EXPECT_EQ(lock.take(c.directory), c.outcome);
        EXPECT_EQ(lock.error(), c.err ? platform::errnoCode(c.err) : std::error_code());
        EXPECT_EQ(lock.holder(), c.otherHolds ? other.pid() : 0) << "the holder named";
    }
}

// The lock goes with its holder, however it ends: the next start takes it.
TEST_F(DirectoryLockTest, TheLockLivesAsLongAsItsHolder) {
    {
        DirectoryLock first;
        ASSERT_EQ(first.take(dir.path()), DirectoryLock::Outcome::Taken);
        OtherHolder second(dir.path());
        EXPECT_FALSE(second.holds()) << "held while the first lives";
    }
    OtherHolder next(dir.path());
    EXPECT_TRUE(next.holds());
    next.release();
    DirectoryLock after;
    EXPECT_EQ(after.take(dir.path()), DirectoryLock::Outcome::Taken);
}

}  // namespace
