/*
 * Each write takes the stream's lock, writes, and flushes before releasing it.
 */
#include "Reporter.h"

Reporter& Reporter::standard() {
    static Reporter reporter(stdout, stderr);
    return reporter;
}

void Reporter::out(const char* text, size_t length) {
    flockfile(out_);
    fwrite_unlocked(text, 1, length, out_);
    fflush_unlocked(out_);
    funlockfile(out_);
}

void Reporter::problem(const std::string& text) {
    // Built whole first so one locked write carries the entire line.
    std::string line = "brindleaf: " + text + "\n";
    flockfile(err_);
    fwrite_unlocked(line.data(), 1, line.size(), err_);
    fflush_unlocked(err_);
    funlockfile(err_);
}
