#include "kit/scoped.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kit/files.h"

namespace testutil {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/brindleaf-capture-XXXXXX";
    const int tmp = mkstemp(tmpl);
    file_ = tmpl;
    // What stdio still buffers belongs before the capture.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

OutputCapture::~OutputCapture() {
    if (!taken_) take();
}

std::string OutputCapture::take() {
    taken_ = true;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    std::string text = readFile(file_);
    unlink(file_.c_str());
    return text;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old != nullptr, old ? old : ""});
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    // Newest first: a name set twice ends as it was before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->existed)
            setenv(it->name.c_str(), it->value.c_str(), 1);
        else
            unsetenv(it->name.c_str());
    }
}

}  // namespace testutil
