#include "core/Reporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// How a stream is written without waiting: a pipe, a FIFO or a terminal through an opening of
// our own with O_NONBLOCK (the one shared with the shell stays as it is), a socket with
// send(MSG_DONTWAIT). A regular file is written as it is: it never stalls for a reader.
struct NeverWaiting {
    int fd;
    bool own = false;
    bool socket = false;
};

NeverWaiting neverWaiting(int fd) {
    NeverWaiting w{fd};
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0) return w;
    if (S_ISSOCK(sb.st_mode)) {
        w.socket = true;
    } else if (S_ISFIFO(sb.st_mode) || S_ISCHR(sb.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            w.fd = own;
            w.own = true;
        }
    }
    return w;
}

// As much of `text` as the stream takes now: the bytes written, or -1 with errno.
long writeSome(int fd, bool socket, const char* text, size_t length) {
    for (;;) {
        const ssize_t n =
            socket ? send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

}  // namespace

Reporter::Reporter(std::FILE* out, std::FILE* err, bool neverWait)
    : outFile_(out), errFile_(err), neverWait_(neverWait) {
    outFd_ = fileno(out);
    if (!neverWait) return;
    const NeverWaiting o = neverWaiting(outFd_);
    outFd_ = o.fd;
    ownFd_ = o.own;
    socket_ = o.socket;
    const NeverWaiting e = neverWaiting(fileno(err));
    errFd_ = e.fd;
    ownErrFd_ = e.own;
    errSocket_ = e.socket;
}

Reporter::~Reporter() {
    if (ownFd_) close(outFd_);
    if (ownErrFd_) close(errFd_);
}

Reporter*& Reporter::standardSlot() {
    static Reporter* reporter = new Reporter(stdout, stderr);  // lives as long as the process
    return reporter;
}

Reporter& Reporter::standard() {
    return *standardSlot();
}

void Reporter::setStandard(Reporter* reporter) {
    static Reporter* const original = standardSlot();
    standardSlot() = reporter ? reporter : original;
}

long Reporter::writeSome(const char* text, size_t length) {
    return ::writeSome(outFd_, socket_, text, length);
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
    if (!neverWait_) {
        flockfile(errFile_);
        fwrite_unlocked(line.data(), 1, line.size(), errFile_);
        fflush_unlocked(errFile_);
        funlockfile(errFile_);
        return;
    }
    std::lock_guard<std::mutex> lock(errMutex_);
    std::fflush(errFile_);  // what stdio holds goes first
    if (!takeErr(line)) ++errDropped_;
}

// A line on standard error without waiting: after the rest of an earlier line and the count
// of the lines dropped before it. False when the line was dropped.
bool Reporter::takeErr(const std::string& line) {
    if (errGone_) return false;
    while (!errPending_.empty()) {
        const long n = ::writeSome(errFd_, errSocket_, errPending_.data(), errPending_.size());
        if (n <= 0) {
            if (n < 0 && errno == EPIPE) errGone_ = true;
            return false;
        }
        errPending_.erase(0, static_cast<size_t>(n));
    }
    if (errDropped_ > 0) {
        // Said before the line that follows the gap, so the reader knows where it was.
        const uint64_t dropped = errDropped_;
        errDropped_ = 0;
        if (!takeErr("brindleaf: " + std::to_string(dropped) +
                     " lines of standard error were dropped: it did not take them at once\n")) {
            errDropped_ += dropped;
            return false;
        }
    }
    size_t done = 0;
    while (done < line.size()) {
        const long n = ::writeSome(errFd_, errSocket_, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EPIPE) errGone_ = true;
        if (done == 0) return false;
        errPending_.assign(line, done, std::string::npos);  // a line is never left half
        return true;
    }
    return true;
}

uint64_t Reporter::droppedLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void Reporter::finish() {
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!gone_) flushPending();
        dropped = dropped_;
    }
    if (dropped > 0) {
        problem(std::to_string(dropped) +
                " lines of standard output were dropped: it did not take them at once");
    }
    if (!neverWait_) return;
    // The count of what standard error did not take, given once more at the stop. It waits no
    // more than the lines did: a stream that takes nothing now gets nothing.
    std::lock_guard<std::mutex> lock(errMutex_);
    if (errDropped_ > 0) takeErr("");
}
