/*
 * Wraps the Linux calls behind the platform declarations: clocks, /proc/meminfo, sleeping, thread
 * priority, eventfd flags, bounded file reads, directory creation and listing. Errors come back as
 * error codes: generic errno codes, or codes of a file-local "file type" category for files that
 * are not regular or are too large. A file-wide Hooks value lets tests stand in for the memory
 * load, directory creation and listing; each of those functions asks its hook first and falls
 * through to the system call when it is null. Hooks must be set before threads start.
 */
#include "core/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {
// Value-initialized, so every hook is null and the real implementations run until a test sets one.
Hooks gHooks;

class SystemClock final : public Clock {
  public:
    time_t now() const override { return ::time(nullptr); }
};
}  // namespace

int64_t Clock::steadyMs() const {
    return monotonicMs();
}

bool Clock::synchronized() const {
    struct timex tx {};
    // A zeroed timex means modes 0, so adjtimex only reads. The kernel's TIME_ERROR state or the
    // STA_UNSYNC flag counts as unsynchronized.
    const int state = ::adjtimex(&tx);  // modes 0: only reads
    if (state >= 0) return state != TIME_ERROR && !(tx.status & STA_UNSYNC);
    // The service's sandbox (ProtectClock) refuses adjtimex altogether: systemd-timesyncd's
    // flag file says the same, where it runs.
    struct stat sb;
    return ::stat("/run/systemd/timesync/synchronized", &sb) == 0;
}

const Clock& systemClock() {
    // A function-local static, built on the first call (thread-safe since C++11), so every caller
    // shares one clock.
    static const SystemClock clock;
    return clock;
}

struct tm localTime(time_t t) {
    // Zeroed first, so a time localtime_r cannot convert comes back as an all-zero tm.
    struct tm result {};
    localtime_r(&t, &result);
    return result;
}

namespace {
// Reads MemTotal and MemAvailable in kB; false when either is missing.
bool readMeminfo(uint64_t& totalKb, uint64_t& availableKb) {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return false;
    char line[256];
    bool haveTotal = false, haveAvail = false;
    unsigned long long value = 0;
    // Stops reading once both lines are found; a value of either is taken from its first matching
    // line.
    while (std::fgets(line, sizeof line, f) && !(haveTotal && haveAvail)) {
        if (std::sscanf(line, "MemTotal: %llu", &value) == 1) {
            totalKb = value;
            haveTotal = true;
        } else if (std::sscanf(line, "MemAvailable: %llu", &value) == 1) {
            availableKb = value;
            haveAvail = true;
        }
    }
    std::fclose(f);
    return haveTotal && haveAvail && totalKb > 0;
}
}  // namespace

int memoryLoadPercent() {
    if (gHooks.memoryLoad) return gHooks.memoryLoad();
    uint64_t total = 0, avail = 0;
    if (!readMeminfo(total, avail)) return 0;
    // Example: MemTotal 16000000 kB and MemAvailable 4000000 kB give (12000000 * 100) / 16000000 =
    // 75. An available figure above the total would underflow the unsigned difference, so it
    // counts as an unreadable load.
    if (avail > total) return 0;
    return static_cast<int>((total - avail) * 100 / total);
}

uint64_t physicalMemoryBytes() {
    uint64_t total = 0, avail = 0;
    if (!readMeminfo(total, avail)) return 0;
    return total * 1024;
}

void sleepMs(unsigned milliseconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // Example: 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // On EINTR nanosleep writes the time still left into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 12 s and 345678901 ns give 12345 ms; the nanoseconds are truncated, not rounded.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void nameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

void raiseThisThreadPriority() {
    // Passing a thread id rather than 0 makes the nice value apply only to the calling thread on
    // Linux.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
}

void lowerThisThreadPriority() {
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, 10);
    // The lowest level of the best-effort class for its disk reads and writes: IOPRIO_WHO_PROCESS
    // (1) of the thread, class 2 (best effort) shifted by 13, level 7.
    syscall(SYS_ioprio_set, 1, static_cast<int>(tid), (2 << 13) | 7);
}

uint64_t raiseOpenFilesLimit(uint64_t wanted) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return UINT64_MAX;
    // A soft limit already at or above `wanted`, or unlimited, is left as it is, so the limit is
    // never lowered.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);  // refused: the limit read next is the old one
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

void Event::raise() {
    // Stored with release before the eventfd write, so a thread that wakes from poll and then
    // calls raised() with acquire sees true.
    raised_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // The counter only grows; a full counter (never reached) would still be readable.
    if (::write(fd_, &one, sizeof one) < 0) {
    }
}

bool Event::wait(int timeoutMs) const {
    struct pollfd p = {fd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        // Zero is a timeout and any other poll error also reports false. A positive count means
        // the eventfd is readable.
        return n > 0;
    }
}

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::notify() {
    const uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) < 0) {
    }
}

bool Wakeup::clear() {
    uint64_t count = 0;
    // A non-semaphore eventfd read returns the whole counter and resets it to zero. The descriptor
    // is non-blocking, so with nothing pending the read fails with EAGAIN and this returns false.
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

PathStatus pathStatus(const std::string& path) {
    PathStatus st;
    struct stat sb;
    // stat follows links. A path that cannot be examined reports not existing, not a directory,
    // size 0.
    if (::stat(path.c_str(), &sb) != 0) return st;
    st.exists = true;
    st.isDirectory = S_ISDIR(sb.st_mode);
    st.size = static_cast<int64_t>(sb.st_size);
    return st;
}

namespace {
// What a file is, against what its reader takes.
class FileTypeCategory : public std::error_category {
  public:
    // Values start at 1 because an error_code with value 0 means "no error".
    enum { kNotRegular = 1, kTooLarge, kGrewTooLarge };
    const char* name() const noexcept override { return "file type"; }
    std::string message(int value) const override {
        switch (value) {
            case kTooLarge:
                return "larger than the limit";
            case kGrewTooLarge:
                return "grew past the limit while it was read";
            default:
                return "not a regular file";
        }
    }
};
const FileTypeCategory& fileTypeCategory() {
    static const FileTypeCategory category;
    return category;
}
}  // namespace

std::error_code notRegularFile() {
    return std::error_code(FileTypeCategory::kNotRegular, fileTypeCategory());
}

std::error_code fileTooLarge() {
    return std::error_code(FileTypeCategory::kTooLarge, fileTypeCategory());
}

std::error_code fileGrewTooLarge() {
    return std::error_code(FileTypeCategory::kGrewTooLarge, fileTypeCategory());
}

std::error_code readFile(int fd, size_t maxBytes, std::string& out) {
    out.clear();
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return notRegularFile();
    if (static_cast<uint64_t>(sb.st_size) > maxBytes) return fileTooLarge();
    char piece[65536];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return errnoCode(errno);
        }
        out.append(piece, static_cast<size_t>(got));
        // Example: bound 16, a file of 10 bytes at fstat that has grown to 20 by the first read:
        // out reaches 20 > 16, is emptied and reports the growth.
        if (out.size() > maxBytes) {
            out.clear();
            return fileGrewTooLarge();
        }
    }
}

std::error_code readFile(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errnoCode(errno);
    const std::error_code error = readFile(fd, maxBytes, out);
    ::close(fd);
    return error;
}

std::error_code makeDirectories(const std::string& path) {
    if (gHooks.makeDirectories) return gHooks.makeDirectories(path);
    if (path.empty()) return errnoCode(ENOENT);
    // Walk the components left to right: "a/b/c/" creates a, a/b, a/b/c.
    std::string partial;
    partial.reserve(path.size());
    // Running to i == size handles a last component without a trailing slash. Example: "/var/log"
    // calls mkdir on "/var" at i 4 and "/var/log" at i 8; the empty prefix at i 0 is skipped.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            // The root, "." and ".." already exist, so no mkdir is made for them.
            if (!partial.empty() && partial != "/" && partial != "." && partial != "..") {
                // EEXIST is also returned when a non-directory holds the name, so the last step
                // checks the result.
                if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) return errnoCode(errno);
            }
        }
        if (i < path.size()) partial.push_back(path[i]);
    }
    // Catches the case where a file already stood at the final name; that case reports ENOTDIR.
    return pathStatus(path).isDirectory ? std::error_code() : errnoCode(ENOTDIR);
}

std::error_code listDirectory(const std::string& path, std::vector<std::string>& names) {
    if (gHooks.listDirectory) return gHooks.listDirectory(path, names);
    names.clear();
    DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
    if (!dir) return errnoCode(errno != 0 ? errno : EIO);
    // A null from readdir ends the loop, and the names gathered up to then are kept.
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return {};
}

Hooks& hooks() {
    return gHooks;
}

}  // namespace platform
