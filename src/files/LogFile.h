// One log file open for appending: open, write, close. Failures come back as an errno code;
// the owner decides what to tell the operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

class LogFile {
  public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creating with mode 0640, the umask on top) for appending. An existing file keeps
    // its contents and its mode. Only a regular file is taken, never through a symbolic link
    // and never waiting: a link fails with ELOOP, a FIFO without a reader with ENXIO, a FIFO
    // with one or a device with platform::notRegularFile().
    std::error_code open(const std::string& name);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The name of the last open, whether it succeeded or not.
    const std::string& name() const { return name_; }
    // The file's size when it was opened.
    int64_t sizeAtOpen() const { return sizeAtOpen_; }

    // Writes as much of the bytes as the file takes and returns that count; a count below
    // `length` comes with `error` set (EBADF when the file is not open).
    size_t write(const char* data, size_t length, std::error_code& error);
    // What was written reaches the disk itself (fdatasync).
    std::error_code sync();

    // Reads `length` bytes from `offset` of a log file (a regular file, by the same rules as
    // open); false when they cannot all be read.
    static bool readRange(const std::string& name, uint64_t offset, uint64_t length,
                          std::string& bytes);

  private:
    int fd_ = -1;
    int64_t sizeAtOpen_ = 0;
    std::string name_;
};
