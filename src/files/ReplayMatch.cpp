#include "files/ReplayMatch.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace replaymatch {

size_t regionHeld(const char* stream, size_t length, const std::string& region) {
    const size_t compared = std::min(length, region.size());
    if (compared == 0 || std::memcmp(stream, region.data(), compared) != 0) return 0;
    return compared;
}

namespace {
size_t linesIn(const char* bytes, size_t from, size_t to) {
    size_t lines = 0;
    for (size_t i = from; i < to; ++i) lines += bytes[i] == '\n';
    if (to > from && bytes[to - 1] != '\n') ++lines;  // a line begun and not ended
    return lines;
}
}  // namespace

Held tailHeld(const char* stream, size_t length, const std::string& tail) {
    Held held;
    const size_t most = std::min(length, tail.size());
    if (most == 0) return held;
    // The prefix function of the stream's first `most` bytes, then the tail run through it
    // (Knuth-Morris-Pratt): `matched` ends as the longest beginning of the stream that the
    // tail ends with; the shorter ones are its borders.
    std::vector<size_t> border(most + 1, 0);
    for (size_t i = 1, k = 0; i < most; ++i) {
        while (k > 0 && stream[i] != stream[k]) k = border[k];
        if (stream[i] == stream[k]) ++k;
        border[i + 1] = k;
    }
    size_t matched = 0;
    for (size_t i = tail.size() - most; i < tail.size(); ++i) {
        while (matched > 0 && (matched == most || tail[i] != stream[matched]))
            matched = border[matched];
        if (tail[i] == stream[matched]) ++matched;
    }
    // A shorter match is as good an account of the files when the difference is whole lines
    // the files held before: the border still holds the stream's first line whole, or the
    // match is that one line alone (the files' last line the same as the stream's first).
    const char* lineEnd = static_cast<const char*>(std::memchr(stream, '\n', length));
    const size_t firstLine = lineEnd ? static_cast<size_t>(lineEnd - stream) + 1 : length;
    size_t chosen = matched;
    while (chosen > 0) {
        if (chosen == firstLine) {
            chosen = 0;
        } else if (border[chosen] >= firstLine) {
            chosen = border[chosen];
        } else {
            break;
        }
    }
    held.bytes = chosen;
    held.mayRepeat = linesIn(stream, chosen, matched);
    return held;
}

}  // namespace replaymatch
