// Changes to this process that a test undoes when it ends: a captured output descriptor.
#pragma once

#include <string>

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

}  // namespace testutil
