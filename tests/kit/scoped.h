// Changes to this process that are undone when the object ends: a captured output
// descriptor, environment variables, the platform's test seams.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/Reporter.h"
#include "core/platform.h"

namespace testutil {

// Captures what the current process writes to descriptor `fd` between construction and
// take() (or the destructor), through a temporary file; the descriptor is then restored.
class OutputCapture {
  public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    // What was written; the descriptor writes where it did before from then on.
    std::string take();

  private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    bool taken_ = false;
};

// Standard output (fd 1) and standard error (fd 2).
class StdoutCapture : public OutputCapture {
  public:
    StdoutCapture() : OutputCapture(1) {}
};
class StderrCapture : public OutputCapture {
  public:
    StderrCapture() : OutputCapture(2) {}
};

// A Reporter whose standard output and standard error are temporary files of its own, read
// back whole: what a component told the operator, without touching the process's streams.
//     testutil::CapturedReporter told;
//     RateLimiter limiter(told.reporter);  ...  EXPECT_EQ(told.err(), "brindleaf: ...\n");
class CapturedReporter {
  public:
    CapturedReporter();
    ~CapturedReporter();
    CapturedReporter(const CapturedReporter&) = delete;
    CapturedReporter& operator=(const CapturedReporter&) = delete;
    std::string out() const;
    std::string err() const;
    // Forgets what was told so far.
    void clear();

  private:
    std::FILE* out_;
    std::FILE* err_;

  public:
    Reporter reporter;
};

// Sets environment variables (for this process and the children it forks while the object
// lives); the destructor restores each one as it was, unset included.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);

  private:
    struct Saved {
        std::string name;
        bool existed;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// Saves platform::hooks() when made and puts them back when destroyed, so that a seam a test
// sets cannot leak into the next test, even past a failed ASSERT:
//     testutil::ScopedHooks hooks;
//     hooks->memoryLoad = [] { return 95; };
class ScopedHooks {
  public:
    ScopedHooks() : saved_(platform::hooks()) {}
    ~ScopedHooks() { platform::hooks() = saved_; }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
    platform::Hooks* operator->() { return &platform::hooks(); }

  private:
    platform::Hooks saved_;
};

}  // namespace testutil
