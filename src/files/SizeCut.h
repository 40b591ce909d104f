// Where the size cut falls: the pure rules that decide which bytes of a rotator's buffer go
// into which file of the day's numbered series. LogRotator carries them out.
//
// A write pass cuts byte for byte at the limit, inside a line if need be, so that a day's
// files concatenated in number order give the exact stream:
//   limit 1000, current file holding 900, 2500 buffered:
//   100 bytes into the current file, 1000 into each of the next two, 400 into the third,
//   which stays current (a file filled to exactly the limit stays current too).
// A file already over the limit takes nothing more: the pass begins with the next file.
//
// A write-out is the other rule: a buffer that outgrows the limit between passes goes whole
// into the current file (which may then pass the limit by up to that buffer), and the next
// file begins.
#pragma once

#include <cstdint>

namespace sizecut {

// `bytes` from the front of the buffer into the file `file` steps after the current one
// (0: the current file, 1: the next number, ...).
struct Piece {
    int64_t file = 0;
    uint64_t bytes = 0;
    bool operator==(const Piece& other) const { return file == other.file && bytes == other.bytes; }
};

// The next piece of a write pass: where the first of `buffered` bytes (more than 0) go, the
// current file holding `fileSize` bytes. Its `file` is 0 or 1: the current file while it has
// room, else the next one (which starts empty). A write pass writes the pieces one by one,
// each from the file and size the last one left, until the buffer is empty; a write that
// falls short ends the pass where it stopped.
// A limit of 0 counts as 1 byte (0 could never take one); a negative limit never cuts: one
// step to the next file, and everything goes there.
Piece next(int64_t fileSize, int64_t limit, uint64_t buffered);

// A write pass of `buffered` bytes, the current file holding `fileSize`, carried out through
// the writer's two steps: `nextFile()` moves on to the next file that has room and returns the
// bytes it holds already (0 for a new one; more after a recovery that could not finish, when
// another run went on in the series), `write(n)` writes the next n bytes of the buffer into
// the current file and returns how many it wrote. The pieces come from next(), each from the
// file and size the last one left, the file stepped to counted as it is; a write that falls
// short ends the pass where it stopped. Returns the size of the current file after the pass.
// Nothing buffered: no write, and no step even from a file over the limit.
//   Limit 1000, file 4 holding 900, 2500 buffered, file 5 there already with 300: 100 into
//   file 4, 700 into 5, 1000 into 6, 700 into 7, which stays current at 700.
// LogRotator's write pass is this loop over its files; the tests run it over a record.
template <class NextFile, class Write>
int64_t pass(int64_t fileSize, int64_t limit, uint64_t buffered, NextFile nextFile, Write write) {
    while (buffered > 0) {
        Piece piece = next(fileSize, limit, buffered);
        if (piece.file > 0) {
            fileSize = nextFile();
            // Cut from what it holds (a negative limit never cuts: the step takes it all).
            const Piece there = next(fileSize, limit, buffered);
            if (there.file == 0) piece = there;
        }
        const uint64_t written = write(piece.bytes);
        fileSize += static_cast<int64_t>(written);
        buffered -= written;
        if (written < piece.bytes) break;  // the cut stays where it was
    }
    return fileSize;
}

// Whether a buffer of `buffered` bytes has outgrown the limit and is written out at the next
// entry. It must exceed the limit; a buffer of exactly the limit waits for its pass. Compared
// as unsigned 32-bit values: a negative limit never writes out.
inline bool outgrown(uint64_t buffered, int64_t limit) {
    return buffered > static_cast<uint32_t>(limit);
}

}  // namespace sizecut
