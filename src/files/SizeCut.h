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
#include <vector>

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

// The whole pass of `buffered` bytes, as the write pass of LogRotator makes it from next():
// the pieces in order, `file` counted from the current file. No piece is empty; the last
// piece's file is the current one after the pass. Nothing buffered: no piece (and no step,
// even from a file over the limit).
std::vector<Piece> pass(int64_t fileSize, int64_t limit, uint64_t buffered);

// Whether a buffer of `buffered` bytes has outgrown the limit and is written out at the next
// entry. It must exceed the limit; a buffer of exactly the limit waits for its pass. Compared
// as unsigned 32-bit values: a negative limit never writes out.
inline bool outgrown(uint64_t buffered, int64_t limit) {
    return buffered > static_cast<uint32_t>(limit);
}

}  // namespace sizecut
