#include "kit/disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/clock.h"

namespace testutil {

SmallDisk::SmallDisk(const std::string& path, const std::string& options)
    : path_(path), options_(options) {
    if (mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "cannot make " + path_ + ": " + std::strerror(errno);
        return;
    }
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options_.c_str()) != 0) {
        why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    const int fd = open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char chunk[16384] = {'F'};
    for (size_t size = sizeof chunk; size > 0; size /= 2) {
        while (write(fd, chunk, size) == static_cast<ssize_t>(size)) {
        }
    }
    close(fd);
    return writeOneByte() != 0;
}

void SmallDisk::unfill() {
    unlink(file("filler").c_str());
}

bool SmallDisk::fillInodes() {
    for (;;) {
        const std::string name = file("inode." + std::to_string(inodeFillers_));
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        close(fd);
        ++inodeFillers_;
    }
}

void SmallDisk::unfillInodes() {
    for (; inodeFillers_ > 0; --inodeFillers_)
        unlink(file("inode." + std::to_string(inodeFillers_ - 1)).c_str());
}

int SmallDisk::writeOneByte() const {
    const std::string probe = file("probe");
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const int e = write(fd, "x", 1) == 1 ? 0 : errno;
    close(fd);
    unlink(probe.c_str());
    return e;
}

bool SmallDisk::remount(bool readOnly) {
    const unsigned long flags =
        MS_REMOUNT | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0ul);
    return eventually(
        [&] { return mount("tmpfs", path_.c_str(), "tmpfs", flags, options_.c_str()) == 0; });
}

}  // namespace testutil
