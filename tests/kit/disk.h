// A small disk of a test's own: a tmpfs mounted below the test's directory (root may mount
// one), for the faults of a real disk (full, out of inodes, read-only) without touching the
// machine's disks.
#pragma once

#include <string>
#include <vector>

namespace testutil {

class SmallDisk {
  public:
    // Mounts a tmpfs at `path` (made when missing) with these mount options, e.g.
    // "size=256k,mode=0755" or "size=1m,nr_inodes=64". See mounted().
    SmallDisk(const std::string& path, const std::string& options = "size=256k,mode=0755");
    // Unmounts (lazily: a file a server still holds open does not keep it).
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // False where mounts are not permitted; why() then says why (for GTEST_SKIP).
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Fills the disk to its last byte with a file of its own. tmpfs counts whole pages: the
    // tail of a page a file already holds stays writable. True when not one more byte fits
    // in a new file.
    bool fill();
    // Removes the filler.
    void unfill();
    // Fills the disk's inodes with empty files of their own (a disk mounted with nr_inodes);
    // true when not one more file can be made.
    bool fillInodes();
    void unfillInodes();
    // 0 when one more byte fits in a new file, else its errno.
    int writeOneByte() const;
    // Turns the disk read-only or back, retrying for a while: a file held open for writing
    // makes the switch to read-only busy. True once it is done.
    bool remount(bool readOnly);

  private:
    std::string path_;
    std::string options_;
    bool mounted_ = false;
    std::string why_;
    int inodeFillers_ = 0;
};

// An ext4 file system of a test's own in an image file, mounted through a loop device (root,
// where losetup and mount are permitted): what a reboot does to a disk, the same file system
// with the same inodes under another device number, without touching the machine's disks.
class LoopDisk {
  public:
    // Makes an image of `megabytes` at `image`, attaches it and mounts it at `mountPoint`
    // (made when missing). See mounted().
    LoopDisk(const std::string& image, const std::string& mountPoint, unsigned megabytes = 160);
    // Unmounts, detaches every loop device it attached and removes the image.
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // False where it cannot be made here; why() then says why (for GTEST_SKIP).
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return mountPoint_; }
    // The device number of the mounted file system (stat's st_dev).
    unsigned long long deviceNumber() const;
    // Unmounts, attaches the image to another loop device while the first still holds it
    // (so the number cannot come back), detaches the first, and mounts it from the new one.
    // True when done.
    bool remountFromAnotherDevice();

  private:
    std::string image_;
    std::string mountPoint_;
    std::vector<std::string> devices_;  // attached, the current one last
    bool mounted_ = false;
    std::string why_;
    bool attach();
    bool mountCurrent();
};

}  // namespace testutil
