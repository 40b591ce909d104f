// Where a replayed stream meets what its files already hold. A line is determined by its
// record (stamp, sender, text, form), so the bytes a file holds can be held against the
// bytes a replay would write: recovery skips only what a file is seen to hold, and never
// skips into a line the file does not have.
#pragma once

#include <cstddef>
#include <string>

namespace replaymatch {

// The file's bytes past its slot's size (`region`) against the stream the slot says follows
// there: how many bytes of the stream's beginning the file holds. All of the region when it
// is the stream's beginning (a write a kill cut off, completed by what follows), all of the
// stream when the stream is shorter and the region begins with it, else 0: bytes someone
// else wrote there (another run's lines) are not skipped into, and the stream goes on after
// them whole.
//   region "05-03-2008;12:00;a;x 1\r\n05-03-2" and a stream beginning with it: 32 held.
//   region "05-03-2008;12:05;a;new\r\n" and a stream "05-03-2008;12:00;a;x 1\r\n...": 0.
size_t regionHeld(const char* stream, size_t length, const std::string& region);

// Without a slot (the state file lost or damaged): the longest beginning of the stream that
// the end of the files (`tail`, their last bytes in order) holds. Where that cannot be told
// (the stream begins with lines the files also held just before, the same stamp, sender and
// text), the shorter match is taken: a line written twice rather than one lost, counted in
// `mayRepeat`.
//   tail "...L1 L2 L3" and stream "L2 L3 L4": 2 lines held. tail "...P L L" and stream
//   "L L M": 0 held, 2 lines may be repeated.
struct Held {
    size_t bytes = 0;
    size_t mayRepeat = 0;  // lines
};
Held tailHeld(const char* stream, size_t length, const std::string& tail);

}  // namespace replaymatch
