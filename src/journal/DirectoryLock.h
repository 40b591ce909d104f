// One server to an output directory. Two on one directory would each replay, write and remove
// the other's journal: lines written twice, or lost. The first thing a start does with the
// directory is take an exclusive lock on it that lives as long as the process (flock on the
// directory itself, so nothing is added to it and a kill leaves nothing to clean up).
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

class DirectoryLock {
  public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    enum class Outcome { Taken, Held, Failed };
    // Takes the lock on `directory`. Held: another process has it (`holder()` its PID, 0 when
    // it cannot be told). Failed: the lock cannot be had at all (`error()` says why; a file
    // system without flock, say).
    Outcome take(const std::string& directory);
    pid_t holder() const { return holder_; }
    const std::error_code& error() const { return error_; }
    // Whether `directory` now names another directory than the one take() opened (moved away
    // and another made in its place); false while it names the same one, when it names
    // nothing, and when take() opened none.
    //   take("out"), then "mv out out.old; mkdir out": replaced("out") is true
    bool replaced(const std::string& directory) const;

  private:
    int fd_ = -1;
    bool opened_ = false;  // device_ and inode_ are the directory's that take() opened
    dev_t device_ = 0;
    ino_t inode_ = 0;
    pid_t holder_ = 0;
    std::error_code error_;
};
