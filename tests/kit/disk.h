// A small disk of a test's own: a tmpfs mounted below the test's directory (root may mount
// one), for the faults of a real disk (full, out of inodes, read-only) without touching the
// machine's disks.
#pragma once

#include <string>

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

}  // namespace testutil
