#include "files/CompressUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "core/Reporter.h"
#include "core/platform.h"

namespace {

// Big enough that compression, not system calls, sets the pace; fixed, so memory does not
// grow with the file.
constexpr size_t kBufferSize = 64 * 1024;

class ZlibCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "zlib"; }
    std::string message(int code) const override {
        if (code == Z_MEM_ERROR) return "out of memory";
        const char* text = zError(code);
        return code == Z_OK || !text || !*text ? "compression failed" : text;
    }
};

// The error behind a failed gzwrite or gzclose: the errno of a failed write when there was
// one (a full disk: ENOSPC), else zlib's own.
std::error_code gzFailure(int zcode, int savedErrno) {
    if (zcode == Z_ERRNO) return platform::errnoCode(savedErrno ? savedErrno : EIO);
    return std::error_code(zcode == Z_OK ? Z_STREAM_ERROR : zcode, zlibCategory());
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

const std::error_category& zlibCategory() {
    static const ZlibCategory category;
    return category;
}

std::error_code CompressUtil::compressFile(const std::string& infilename,
                                           const std::string& outfilename) {
    // Only a regular file is archived, never through a link (it would copy, then remove, what
    // the link names) and never waiting for a FIFO's writer.
    FdCloser in{open(infilename.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (in.fd < 0) return platform::errnoCode(errno);
    struct stat sb;
    if (fstat(in.fd, &sb) != 0) return platform::errnoCode(errno);
    if (S_ISDIR(sb.st_mode)) return platform::errnoCode(EISDIR);
    if (!S_ISREG(sb.st_mode)) return platform::notRegularFile();

    // Written under a temporary name and renamed only when complete, so a half-written
    // archive never carries the final name. It contains ".gz": the archiver skips it. A stale
    // one (or a link planted under its name) is removed first, without following it, and the
    // new one is made afresh: nothing outside the directory is truncated or written.
    const std::string tmpname = outfilename + ".tmp";
    if (unlink(tmpname.c_str()) != 0 && errno != ENOENT) return platform::errnoCode(errno);
    const int out =
        open(tmpname.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (out < 0) return platform::errnoCode(errno);
    errno = 0;
    gzFile gz = gzdopen(out, "wb");
    if (!gz) {
        const std::error_code error =
            errno ? platform::errnoCode(errno) : std::error_code(Z_MEM_ERROR, zlibCategory());
        close(out);
        unlink(tmpname.c_str());
        return error;
    }

    std::error_code error;
    if (platform::hooks().writeArchive) error = platform::hooks().writeArchive(outfilename);
    if (!error && gzbuffer(gz, static_cast<unsigned>(kBufferSize)) != 0)
        error = std::error_code(Z_STREAM_ERROR, zlibCategory());
    std::unique_ptr<char[]> inbuffer(new char[kBufferSize]);
    while (!error) {
        const ssize_t num_read = read(in.fd, inbuffer.get(), kBufferSize);
        if (num_read < 0) {
            if (errno == EINTR) continue;
            error = platform::errnoCode(errno);
        } else if (num_read == 0) {
            break;
        } else {
            errno = 0;
            if (gzwrite(gz, inbuffer.get(), static_cast<unsigned>(num_read)) != num_read) {
                const int saved = errno;
                int zcode = Z_OK;
                gzerror(gz, &zcode);
                error = gzFailure(zcode, saved);
            }
        }
    }

    // The stream is closed on every path; its error counts only when nothing failed before.
    errno = 0;
    const int rc = gzclose(gz);
    if (!error && rc != Z_OK) error = gzFailure(rc, errno);
    if (!error && rename(tmpname.c_str(), outfilename.c_str()) != 0)
        error = platform::errnoCode(errno);
    if (error) unlink(tmpname.c_str());
    return error;
}

int CompressUtil::compress_one_file(char* infilename, char* outfilename) {
    const std::error_code error = compressFile(infilename, outfilename);
    if (!error) return 1;
    Reporter::standard().problem(std::string("cannot archive ") + infilename + ": " +
                                 error.message());
    return -1;
}
