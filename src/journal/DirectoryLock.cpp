/*
 * Takes an exclusive, non-blocking flock on an output directory and keeps the descriptor for the
 * object's life, so the destructor's close ends the lock. When another process holds the lock, the
 * holder's PID is looked up in /proc/locks. The directory's device and inode are kept, so
 * replaced() can tell whether the path now names another directory.
 */
#include "journal/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/platform.h"

namespace {

// The PID that holds a flock on the file (device, inode), from /proc/locks; 0 when none is
// found. A line there reads
//   "3: FLOCK  ADVISORY  WRITE 4711 fd:01:1835009 0 EOF"
// (major and minor in hex, the inode in decimal).
pid_t flockHolder(dev_t device, ino_t inode) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        // Lines whose kind is not FLOCK are skipped; only the fields up to the file id are read.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
        // The first FLOCK entry on the same device and inode gives the PID.
        if (major == ::major(device) && minor == ::minor(device) &&
            ino == static_cast<unsigned long long>(inode))
            return static_cast<pid_t>(std::atol(pid.c_str()));
    }
    return 0;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
}

DirectoryLock::Outcome DirectoryLock::take(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = platform::errnoCode(errno);
        return Outcome::Failed;
    }
    struct stat opened;
    // The identity is recorded before locking, so replaced() works even when the lock is refused.
    if (fstat(fd, &opened) == 0) {
        opened_ = true;
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        struct stat sb;
        if (err == EWOULDBLOCK && fstat(fd, &sb) == 0) holder_ = flockHolder(sb.st_dev, sb.st_ino);
        close(fd);
        error_ = platform::errnoCode(err);
        // EWOULDBLOCK means another process holds the lock (Held); any other errno means flock
        // itself failed.
        return err == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    }
    fd_ = fd;
    return Outcome::Taken;
}

bool DirectoryLock::replaced(const std::string& directory) const {
    struct stat now;
    // stat follows the path anew, so a missing path or a non-directory counts as not replaced.
    if (!opened_ || stat(directory.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return false;
    return now.st_dev != device_ || now.st_ino != inode_;
}
