// The host services the server needs, in one place: the wall clock, the memory load,
// sleeping, path status, directory creation and listing. Failures come back as a
// std::error_code (an errno in the generic category); nothing here prints or throws.
// The fallible calls can be replaced by tests (see Hooks), so failure paths run without
// breaking a real machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// An errno as an error code: errnoCode(ENOSPC).message() == "No space left on device".
inline std::error_code errnoCode(int err) {
    return std::error_code(err, std::generic_category());
}

// ---- Wall clock -------------------------------------------------------------------------
// Every time of day and every interval of the log files comes from a Clock handed to the
// code that needs it, read once per batch of work and passed down as a number. The system
// clock is CLOCK_REALTIME, so tools that shift a process's clock move the server too; tests
// hand in a clock of their own.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual time_t now() const = 0;
    // Milliseconds on a clock that setting the wall clock does not move (CLOCK_MONOTONIC): the
    // backstop of the write interval when the wall clock is set back.
    virtual int64_t steadyMs() const;
    // Whether the kernel holds the wall clock for synchronized (adjtimex: a time daemon keeps
    // it right). Retention removes nothing on a clock it cannot trust.
    virtual bool synchronized() const;
};
// ::time(nullptr).
const Clock& systemClock();

// Local calendar time of t (localtime_r).
struct tm localTime(time_t t);

// ---- Memory load ------------------------------------------------------------------------
// Share of physical memory in use, 0..100: (MemTotal - MemAvailable) / MemTotal from
// /proc/meminfo. A load that cannot be read is 0.
int memoryLoadPercent();
// Physical memory in bytes (MemTotal), 0 when unknown.
uint64_t physicalMemoryBytes();

// ---- Sleeping ---------------------------------------------------------------------------
void sleepMs(unsigned milliseconds);
// Monotonic milliseconds, for pacing only (never for the times the log files depend on).
int64_t monotonicMs();

// ---- Threads -----------------------------------------------------------------------------
// The name ps, top and /proc show for the calling thread (at most 15 bytes).
void nameThisThread(const char* name);
// Whatever the kernel cannot queue for the socket is lost, so when the cores are short the
// server's threads go before other work of the machine (nice -10). This needs privileges;
// without them a thread keeps the default priority.
void raiseThisThreadPriority();
// Work that may wait (archiving) goes after the server's threads and the machine's ordinary
// work: nice 10, and the lowest best-effort level for the disk. Always permitted.
void lowerThisThreadPriority();

// A flag one thread raises and others test or wait for in poll() (an eventfd), so that no
// thread has to wake now and then to look at it.
class Event {
  public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void raise();
    // A plain load: cheap enough to ask once per batch.
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    // Readable once raised; stays readable.
    int fd() const { return fd_; }
    // Waits until raised or `timeoutMs` passed (-1: without end). True when raised.
    bool wait(int timeoutMs) const;

  private:
    int fd_;
    std::atomic<bool> raised_{false};
};

// A wake-up one thread gives another that waits in epoll or poll on fd() (an eventfd): unlike
// an Event it is taken back, so it says "something moved since you last looked".
//   notify(); notify();  -> fd() readable;  clear()  -> not readable until the next notify()
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void notify();
    // Makes fd() unreadable again; false when nothing had been notified since the last clear.
    bool clear();
    int fd() const { return fd_; }

  private:
    int fd_;
};

// ---- Open files --------------------------------------------------------------------------
// Raises the process's soft limit of open files (RLIMIT_NOFILE) toward `wanted`, as far as the
// hard limit allows, and returns the soft limit then in force; it is never lowered. UINT64_MAX:
// no limit, or none could be read.
//   soft 1024, hard 4096: raiseOpenFilesLimit(2000) == 2000, then (9000) == 4096, (500) == 4096
uint64_t raiseOpenFilesLimit(uint64_t wanted);

// ---- File system ------------------------------------------------------------------------
struct PathStatus {
    bool exists = false;
    bool isDirectory = false;
    int64_t size = 0;
};
PathStatus pathStatus(const std::string& path);

// The error of a file that is there but is no regular file (a FIFO, a device, a socket):
// the log tree holds regular files only. Its message is "not a regular file".
std::error_code notRegularFile();

// A whole file, read into memory up to a bound: config.xml, a TLS certificate or key, a
// journal's settings and state. The bound is checked twice: by the size the file has when it
// is opened, and again while it is read, as a file that grows meanwhile can pass it.
//   Bound 16: a file of 16 bytes is read; one of 17 is refused before a byte is read.
// Errors: notRegularFile() when it is no regular file (or what it is cannot be told),
// fileTooLarge() when its size is over the bound, fileGrewTooLarge() when it grew past the
// bound while it was read, and the errno of a read that failed: `out` then holds what was
// read before it, and is empty after any other error. An interrupted read is taken up again.
std::error_code fileTooLarge();
std::error_code fileGrewTooLarge();
// From the descriptor, open for reading at its start; the caller opens it as its own rules
// say (links followed or not, whose file it must be) and closes it.
std::error_code readFile(int fd, size_t maxBytes, std::string& out);
// From the file at `path`, links followed, opened without waiting (a FIFO planted there would
// hold the reader up for good); the errno of an open that failed.
std::error_code readFile(const std::string& path, size_t maxBytes, std::string& out);

// Creates a directory and its missing parents (mode 0750, the umask applies on top). An
// existing directory is success.
std::error_code makeDirectories(const std::string& path);

// Names of every entry of a directory ("." and ".." left out). The error is that of a
// listing that could not begin.
std::error_code listDirectory(const std::string& path, std::vector<std::string>& names);

// ---- Seams for tests --------------------------------------------------------------------
// A null member means the real implementation. Set them before any thread uses them.
struct Hooks {
    int (*memoryLoad)() = nullptr;
    std::error_code (*listDirectory)(const std::string& path,
                                     std::vector<std::string>& names) = nullptr;
    std::error_code (*makeDirectories)(const std::string& path) = nullptr;
    // Asked before every write to a log file: an error makes the write fail with it.
    std::error_code (*writeFile)(const std::string& name) = nullptr;
    // Then handed the bytes the write is to put there: a test stops the process at an exact
    // moment of a write (before it, after part of it, after all of it), as a kill would.
    void (*writingFile)(const std::string& name, const char* data, size_t length) = nullptr;
    // Asked before an archive is written (`name` is the archive's final name): an error makes
    // the archiving fail with it, as a full disk would.
    std::error_code (*writeArchive)(const std::string& name) = nullptr;
};
Hooks& hooks();

}  // namespace platform
