#include "kit/scoped.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kit/files.h"

namespace testutil {

namespace {
int redirect(int fd, std::string& file) {
    char tmpl[] = "/tmp/brindleaf-capture-XXXXXX";
    int tmp = mkstemp(tmpl);
    file = tmpl;
    std::fflush(nullptr);
    int saved = dup(fd);
    dup2(tmp, fd);
    close(tmp);
    return saved;
}
std::string restore(int fd, int saved, const std::string& file) {
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string text = readFile(file);
    unlink(file.c_str());
    return text;
}
}  // namespace

StdoutCapture::StdoutCapture() {
    saved_ = redirect(1, file_);
}
StdoutCapture::~StdoutCapture() {
    if (!taken_) take();
}
std::string StdoutCapture::take() {
    taken_ = true;
    return restore(1, saved_, file_);
}

StderrCapture::StderrCapture() {
    saved_ = redirect(2, file_);
}
StderrCapture::~StderrCapture() {
    if (!taken_) take();
}
std::string StderrCapture::take() {
    taken_ = true;
    return restore(2, saved_, file_);
}

}  // namespace testutil
