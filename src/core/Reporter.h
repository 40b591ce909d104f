// Everything the operator reads goes through one Reporter: lines on standard output (the
// message echo, the write-pass trace, "dropping messages", the listing failure) and
// complaints on standard error, each "brindleaf: " and one line. Components are handed the
// reporter of their server; tests hand in one over files of their own.
//
// Standard output never holds up the server: on a pipe, a terminal or a socket it is written
// without waiting, and a line it does not take at once is dropped and counted (one note on
// standard error when that begins). When its reader is gone, the lines stop, with one note.
// Standard error neither (both streams on one pipe whose reader stalls, say): a line it does
// not take at once is dropped and counted, and the count comes before the next line it takes,
// or at the stop:
//     brindleaf: 12 lines of standard error were dropped: it did not take them at once
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

class Reporter {
  public:
    // neverWait: standard output and error are written without waiting (the server's own
    // reporter); otherwise they are written as they come, to whatever descriptors `out` and
    // `err` have at the time.
    Reporter(std::FILE* out, std::FILE* err, bool neverWait = false);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Standard output and standard error of the process, written as they come; or the reporter
    // set with setStandard (the server's own, for the parts that are handed none).
    static Reporter& standard();
    // nullptr: back to the one written as it comes.
    static void setStandard(Reporter* reporter);

    // One or more whole lines (each ending in '\n') on standard output, each write whole, so
    // the lines of two threads never mix within a line.
    void out(const char* text, size_t length);
    void out(const std::string& lines) { out(lines.data(), lines.size()); }
    // "brindleaf: " + text on standard error, as one line.
    void problem(const std::string& text);

    // Lines standard output did not take.
    uint64_t droppedLines() const;
    // At the stop: the rest of a line cut short is tried once more, and dropped lines are
    // counted on standard error.
    void finish();

  private:
    std::FILE* outFile_;
    std::FILE* errFile_;
    bool neverWait_;
    mutable std::mutex mutex_;
    int outFd_ = -1;
    bool ownFd_ = false;   // outFd_ is our own non-blocking opening of standard output
    bool socket_ = false;  // written with send(MSG_DONTWAIT)
    bool gone_ = false;
    std::string pending_;  // the rest of a line a pipe took only part of
    uint64_t dropped_ = 0;
    bool droppingNoted_ = false;

    std::mutex errMutex_;  // standard error's own: a note of out() is written under mutex_
    int errFd_ = -1;
    bool ownErrFd_ = false;
    bool errSocket_ = false;
    bool errGone_ = false;
    std::string errPending_;
    uint64_t errDropped_ = 0;

    static Reporter*& standardSlot();
    long writeSome(const char* text, size_t length);
    bool takeErr(const std::string& line);
    bool flushPending();
    void drop();
};

// Lets a recurring report through at most once a second, and counts the reports it holds
// back, so that the next line can say how many it stands for. A burst of the same trouble
// gives one line, and a report that keeps coming gives one line a second:
//   allow(10.0 s) -> true; allow(10.2 s), allow(10.9 s) -> false (held back: 2)
//   allow(11.0 s) -> true, heldBack 2; allow(11.5 s) -> false (held back: 1)
// The times are seconds (a time_t), or milliseconds for OncePerSecond(1000). A clock set back
// lets the next report through at once, rather than holding every report until it has caught up.
class OncePerSecond {
  public:
    explicit OncePerSecond(int64_t unitsPerSecond = 1) : second_(unitsPerSecond) {}
    // True: report now; `heldBack` is then the number held back since the last line (0 at the
    // first). False: this one is held back and counted.
    bool allow(int64_t now, uint64_t& heldBack) {
        if (any_ && now >= last_ && now - last_ < second_) {
            ++held_;
            return false;
        }
        any_ = true;
        last_ = now;
        heldBack = held_;
        held_ = 0;
        return true;
    }
    bool allow(int64_t now) {
        uint64_t heldBack;
        return allow(now, heldBack);
    }
    // Reports the line `makeLine()` gives when allowed, saying how many were held back:
    //   "tls: refused 192.0.2.7: no certificate (and 3 more since the last such line)"
    template <typename MakeLine>
    void report(Reporter& reporter, int64_t now, MakeLine makeLine) {
        uint64_t heldBack = 0;
        if (!allow(now, heldBack)) return;
        std::string line = makeLine();
        if (heldBack > 0)
            line += " (and " + std::to_string(heldBack) + " more since the last such line)";
        reporter.problem(line);
    }

  private:
    int64_t second_;
    int64_t last_ = 0;
    bool any_ = false;  // a report has been let through
    uint64_t held_ = 0;
};
