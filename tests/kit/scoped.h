// Changes to this process that a test undoes when it ends: captured output descriptors.
#pragma once

#include <string>

namespace testutil {

// Captures what the current process writes to its standard output (fd 1) between
// construction and take().
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::string take();

  private:
    int saved_ = -1;
    std::string file_;
    bool taken_ = false;
};

// Same for standard error (fd 2).
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    std::string take();

  private:
    int saved_ = -1;
    std::string file_;
    bool taken_ = false;
};

}  // namespace testutil
