#include "core/Reporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Reporter::Reporter(std::FILE* out, std::FILE* err, bool neverWait) : outFile_(out), errFile_(err) {
    const int fd = fileno(out);
    struct stat sb;
    outFd_ = fd;
    if (!neverWait || fd < 0 || fstat(fd, &sb) != 0) return;
    if (S_ISSOCK(sb.st_mode)) {
        socket_ = true;
    } else if (S_ISFIFO(sb.st_mode) || S_ISCHR(sb.st_mode)) {
        // A reader that stops reading would block every write. An opening of our own,
        // without waiting, leaves the one shared with the shell as it is.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            outFd_ = own;
            ownFd_ = true;
        }
    }
}

Reporter::~Reporter() {
    if (ownFd_) close(outFd_);
}

Reporter& Reporter::standard() {
    static Reporter* reporter = new Reporter(stdout, stderr);  // lives as long as the process
    return *reporter;
}

long Reporter::writeSome(const char* text, size_t length) {
    for (;;) {
        const ssize_t n = socket_ ? send(outFd_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(outFd_, text, length);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void Reporter::drop() {
    ++dropped_;
    if (droppingNoted_) return;
    droppingNoted_ = true;
    problem(
        "standard output does not keep up: echo and trace lines it cannot take at once are "
        "dropped and counted");
}

// True when nothing of an earlier line is left.
bool Reporter::flushPending() {
    while (!pending_.empty()) {
        const long n = writeSome(pending_.data(), pending_.size());
        if (n <= 0) return false;
        pending_.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void Reporter::out(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;
    std::fflush(outFile_);  // what stdio holds (the start-up lines) goes first
    if (!flushPending()) {
        if (errno == EPIPE) {
            gone_ = true;
            problem("standard output is gone: echo and trace lines stop");
        } else {
            drop();
        }
        return;
    }
    size_t done = 0;
    while (done < length) {
        const long n = writeSome(text + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            gone_ = true;
            problem("standard output is gone: echo and trace lines stop");
            return;
        }
        if (done == 0) {
            drop();  // EAGAIN: the reader is behind
        } else {
            pending_.assign(text + done, length - done);  // a line is never left half
        }
        return;
    }
}

void Reporter::problem(const std::string& text) {
    std::string line = "brindleaf: " + text + "\n";
    flockfile(errFile_);
    fwrite_unlocked(line.data(), 1, line.size(), errFile_);
    fflush_unlocked(errFile_);
    funlockfile(errFile_);
}

uint64_t Reporter::droppedLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void Reporter::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gone_) flushPending();
    if (dropped_ > 0) {
        problem(std::to_string(dropped_) +
                " lines of standard output were dropped: it did not take them at once");
    }
}
