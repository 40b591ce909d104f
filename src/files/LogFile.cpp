#include "files/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.h"

// Anyone who may write in a log directory could put a link to another file, or a FIFO,
// where the current file belongs: the server must neither append to what the link names
// nor wait for a FIFO's reader. Directories on the way may be links (a group's directory
// on another disk); O_NOFOLLOW looks at the last component only.
std::error_code LogFile::open(const std::string& name) {
    close();
    name_ = name;
    sizeAtOpen_ = 0;
    fd_ = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 0640);
    if (fd_ < 0) return platform::errnoCode(errno);
    struct stat sb;
    if (fstat(fd_, &sb) != 0) {
        const int err = errno;
        close();
        return platform::errnoCode(err);
    }
    if (!S_ISREG(sb.st_mode)) {
        close();
        return platform::notRegularFile();
    }
    sizeAtOpen_ = static_cast<int64_t>(sb.st_size);
    return {};
}

void LogFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::error_code LogFile::sync() {
    if (fd_ < 0) return platform::errnoCode(EBADF);
    return fdatasync(fd_) == 0 ? std::error_code() : platform::errnoCode(errno);
}

size_t LogFile::write(const char* data, size_t length, std::error_code& error) {
    error.clear();
    if (fd_ < 0) {
        error = platform::errnoCode(EBADF);
        return 0;
    }
    if (platform::hooks().writeFile && (error = platform::hooks().writeFile(name_))) return 0;
    if (platform::hooks().writingFile) platform::hooks().writingFile(name_, data, length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = platform::errnoCode(errno);
            break;
        }
        if (n == 0) {
            error = platform::errnoCode(EIO);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool LogFile::readRange(const std::string& name, uint64_t offset, uint64_t length,
                        std::string& bytes) {
    bytes.clear();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    if (ok) bytes.resize(static_cast<size_t>(length));
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n =
            pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) bytes.clear();
    return ok;
}
