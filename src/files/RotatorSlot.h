// A rotator's slot in the journal, and what a rotator resumed from the last run's slot still
// passes over while recovery replays its stream.
//
// The slot says where the stream stands: the lines the files still lack (from the first one
// not wholly written, with how much of it is) and the current file with its size. It is told
// before every write, so that after a crash in the middle of one the file's size tells how far
// the write got, and after every pass.
//
// A resumed rotator takes the entries replayed to it but passes over what the last run had
// already written: the entries the slot says were written (or dropped) before it, the part of
// its first line the slot says is written, and what the file is seen to hold past the slot's
// size. Those bytes are held against the replayed stream before anything is written: a write
// a kill cut off is this stream's and is passed over; another run's lines there are not.
//   Slot: first id 7 with 30 of its bytes written, next id 8, file of 1000 bytes that now
//   holds 1040: ids below 7 are passed over, then the first 30 bytes of line 7; the 40 bytes
//   past 1000 are passed over once the stream is seen to begin with them.
// A rotator resumed without a slot (the state file lost it) is held the same way against the
// end of its series, at the end of the replay. Until its replay has taken a line and passed
// over those bytes, the slot keeps saying what the last run's did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/LineBuffer.h"
#include "journal/Journal.h"

class RotatorSlot {
  public:
    // A rotator of this run: it passes over nothing.
    RotatorSlot() = default;
    // A rotator that goes on where `resume` says the last run's stream stopped; `file` is the
    // slot's file and `onDisk` its size now. A slot without a date names no file (nothing
    // reached one): `onDisk` is not looked at, and only the part of its first line that the
    // slot says is written is passed over.
    RotatorSlot(const SlotState& resume, const std::string& file, uint64_t onDisk);
    // A rotator resumed without a slot: what its files hold is found from their content.
    void resumeByContent();

    // Takes the slot of `identity` in `journal` (none: the slot tells nothing).
    void attach(Journal* journal, const std::string& identity);

    // Recovery: whether the entry `id` is wanted, i.e. not written or dropped before the slot.
    bool wants(uint64_t id);
    // Recovery: the entry `id` is the line whose beginning the slot says is in the file.
    bool startsInFile(uint64_t id) const { return resumed_ && id == firstId_ && skipBytes_ > 0; }
    // Recovery: of the `buffered` bytes, after an entry was taken, how many at the front the
    // file already holds; the caller takes them out of the buffer.
    size_t skip(size_t buffered);

    // A rotator of recovery: the stream it takes is replayed from the journal.
    bool resumed() const { return resumed_; }
    // Whether writes (and the slot) wait until the replayed stream is held against the file.
    bool holding() const { return held_; }
    // Held against the end of the series (no slot) rather than bytes past the slot.
    bool byContent() const { return byContent_; }
    // With a slot: once the bytes to pass over are passed and the stream has as many as the
    // file holds past the slot, the comparison can be made.
    bool readyToCompare(size_t buffered) const {
        return held_ && !byContent_ && skipBytes_ == 0 && buffered >= heldBytes_;
    }
    const std::string& heldFile() const { return heldFile_; }
    uint64_t heldFrom() const { return heldFrom_; }
    uint64_t heldBytes() const { return heldBytes_; }
    // The comparison is made: writes go on.
    void release() { held_ = false; }

    // Tells the journal where the stream stands: the lines the files lack, from the line ids
    // of `buffer` and `nextId` (the message that comes next), in `at`: the current file's
    // date, number and size (no date: no file known yet) and the date of the last entry.
    void tell(const LineBuffer& buffer, uint64_t nextId, SlotState at);

    // The oldest journal id the files may still lack, as the journal was last told.
    uint64_t needs() const { return needs_; }

  private:
    Journal* journal_ = nullptr;
    int slot_ = -1;  // -1: no slot (no journal, or its state file is full)
    std::string identity_;
    uint64_t needs_ = 0;
    // Recovery's skipping.
    bool resumed_ = false;
    bool lineTaken_ = false;
    uint64_t skipBytes_ = 0;
    uint64_t firstId_ = 0;
    uint64_t nextId_ = 0;
    // What waits for the comparison with the file.
    bool held_ = false;
    bool byContent_ = false;
    std::string heldFile_;
    uint64_t heldFrom_ = 0;
    uint64_t heldBytes_ = 0;

    // A resumed slot says what the last run's did until its replay has taken a line and
    // passed over what the file holds.
    bool keepsLastRunsWord() const;
};
