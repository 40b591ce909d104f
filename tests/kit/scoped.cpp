/*
 * Puts back on destruction what these objects change in the process. OutputCapture points a
 * descriptor at a temporary file until take. CapturedReporter gives a Reporter two temporary
 * streams of its own and reads them back through /proc/self/fd. ScopedEnv records each variable's
 * previous state before it sets it.
 */
#include "kit/scoped.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/files.h"

namespace testutil {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/brindleaf-capture-XXXXXX";
    const int tmp = mkstemp(tmpl);
    file_ = tmpl;
    // What stdio still buffers belongs before the capture.
    std::fflush(nullptr);
    // The original target is kept on a duplicate, so take can put it back once the temporary file
    // has taken its place.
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
    // The file is read after the descriptor is restored, then unlinked.
    std::string text = readFile(file_);
    unlink(file_.c_str());
    return text;
}

CapturedReporter::CapturedReporter()
    : out_(std::tmpfile()), err_(std::tmpfile()), reporter(out_, err_) {}

CapturedReporter::~CapturedReporter() {
    std::fclose(out_);
    std::fclose(err_);
}

namespace {
std::string wholeStream(std::FILE* f) {
    std::fflush(f);
    // Reading through /proc/self/fd gives the whole file from its start, whatever the stream's
    // position is.
    return readFile("/proc/self/fd/" + std::to_string(fileno(f)));
}
}  // namespace

std::string CapturedReporter::out() const {
    return wholeStream(out_);
}

std::string CapturedReporter::err() const {
    return wholeStream(err_);
}

void CapturedReporter::clear() {
    for (std::FILE* f : {out_, err_}) {
        std::fflush(f);
        if (ftruncate(fileno(f), 0) != 0) continue;
        // After the truncation, rewind brings the position back to 0, so the next write does not
        // leave a hole of zeros before it.
        rewind(f);
    }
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
