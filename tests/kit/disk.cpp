/*
 * Mounts scratch file systems for tests that need a real disk's faults. SmallDisk mounts a tmpfs
 * and can fill its bytes or inodes, probe for room, and remount it read-only or back. LoopDisk
 * makes an ext4 image, attaches it to a loop device and mounts it, and can mount the same image
 * again from another device. Neither constructor throws: a step that fails records its reason in
 * why() and leaves mounted() false, so a test can skip.
 */
#include "kit/disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/clock.h"
#include "kit/server.h"

namespace testutil {

SmallDisk::SmallDisk(const std::string& path, const std::string& options)
    : path_(path), options_(options) {
    // A directory already there is used as it is.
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
    // Writes 16 KiB chunks until one falls short, then halves the size (8192, 4096, ... down to
    // 1), so the tail of the last page is filled too. The loop ends when the size reaches 0.
    for (size_t size = sizeof chunk; size > 0; size /= 2) {
        while (write(fd, chunk, size) == static_cast<ssize_t>(size)) {
        }
    }
    close(fd);
    // Full only when a one-byte write to a new file fails.
    return writeOneByte() != 0;
}

void SmallDisk::unfill() {
    unlink(file("filler").c_str());
}

bool SmallDisk::fillInodes() {
    for (;;) {
        // Fillers are named inode.0, inode.1, and so on. The count keeps the next number, so a
        // second call goes on where the first stopped.
        const std::string name = file("inode." + std::to_string(inodeFillers_));
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only ENOSPC counts as full; any other failure, such as EEXIST from a leftover file,
        // gives false.
        if (fd < 0) return errno == ENOSPC;
        close(fd);
        ++inodeFillers_;
    }
}

void SmallDisk::unfillInodes() {
    // Removes from inode.(count-1) down to inode.0, and leaves the count at 0.
    for (; inodeFillers_ > 0; --inodeFillers_)
        unlink(file("inode." + std::to_string(inodeFillers_ - 1)).c_str());
}

int SmallDisk::writeOneByte() const {
    const std::string probe = file("probe");
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Returns the errno of whichever step failed, open or write; the probe file is removed either
    // way.
    if (fd < 0) return errno;
    const int e = write(fd, "x", 1) == 1 ? 0 : errno;
    close(fd);
    unlink(probe.c_str());
    return e;
}

bool SmallDisk::remount(bool readOnly) {
    const unsigned long flags =
        MS_REMOUNT | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0ul);
    // Retried through eventually(), for up to 10 s by default, while a file held open for writing
    // keeps the switch busy.
    return eventually(
        [&] { return mount("tmpfs", path_.c_str(), "tmpfs", flags, options_.c_str()) == 0; });
}

LoopDisk::LoopDisk(const std::string& image, const std::string& mountPoint, unsigned megabytes)
    : image_(image), mountPoint_(mountPoint) {
    if (geteuid() != 0) {
        why_ = "loop devices and mounts need root";
        return;
    }
    // truncate makes a sparse image of that many MiB, and mkfs.ext4 -F formats it even though it
    // is a plain file.
    const RunResult made = runCommand("truncate -s " + std::to_string(megabytes) + "M '" + image_ +
                                      "' && mkfs.ext4 -q -F '" + image_ + "'");
    if (made.status != 0) {
        why_ = "cannot make an ext4 image: " + made.err;
        return;
    }
    if (mkdir(mountPoint_.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "cannot make " + mountPoint_ + ": " + std::strerror(errno);
        return;
    }
    // Marked mounted only when both the attach and the mount succeed.
    if (attach()) mounted_ = mountCurrent();
}

LoopDisk::~LoopDisk() {
    // A plain unmount first; when that is refused as busy, a lazy detach. Every device in devices_
    // is then detached and the image removed.
    if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
    for (const std::string& device : devices_) runCommand("losetup -d '" + device + "'");
    unlink(image_.c_str());
}

bool LoopDisk::attach() {
    const RunResult attached = runCommand("losetup -f --show '" + image_ + "'");
    if (attached.status != 0 || attached.out.empty()) {
        why_ = "losetup is not permitted here: " + attached.err;
        return false;
    }
    // losetup --show prints the device it chose; its first line is kept, and the newest device
    // goes last.
    devices_.push_back(attached.out.substr(0, attached.out.find('\n')));
    return true;
}

bool LoopDisk::mountCurrent() {
    if (mount(devices_.back().c_str(), mountPoint_.c_str(), "ext4", 0, "") != 0) {
        why_ = "cannot mount " + devices_.back() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

unsigned long long LoopDisk::deviceNumber() const {
    struct stat sb;
    return stat(mountPoint_.c_str(), &sb) == 0 ? static_cast<unsigned long long>(sb.st_dev) : 0;
}

bool LoopDisk::remountFromAnotherDevice() {
    if (!mounted_) return false;
    if (umount2(mountPoint_.c_str(), 0) != 0) return false;
    mounted_ = false;
    const std::string first = devices_.back();
    // The new device is attached while the first still holds the image, so the kernel cannot hand
    // the same device number back.
    if (!attach()) return false;
    if (runCommand("losetup -d '" + first + "'").status == 0)
        devices_.erase(devices_.begin() + static_cast<long>(devices_.size()) - 2);
    mounted_ = mountCurrent();
    return mounted_;
}

}  // namespace testutil
