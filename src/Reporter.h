// Everything the operator reads goes through one Reporter: lines on standard output (the
// message echo, the write-pass trace, "dropping messages", the listing failure) and
// complaints on standard error, each "brindleaf: " and one line. Components are handed the
// reporter of their server; tests hand in one over files of their own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

class Reporter {
  public:
    Reporter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Standard output and standard error of the process.
    static Reporter& standard();

    // One or more whole lines (each ending in '\n') on standard output, flushed at once, so
    // the lines of two threads never mix within a line.
    void out(const char* text, size_t length);
    void out(const std::string& lines) { out(lines.data(), lines.size()); }
    // "brindleaf: " + text on standard error, as one line.
    void problem(const std::string& text);

  private:
    std::FILE* out_;
    std::FILE* err_;
};

// Lets a recurring report through at most once a second: a burst of the same trouble gives
// one line, and a report that keeps coming gives one line a second.
class OncePerSecond {
  public:
    bool allow(time_t now) {
        if (now == last_) return false;
        last_ = now;
        return true;
    }

  private:
    time_t last_ = -1;
};
