// A rotator's slot in the journal, and what a rotator resumed from the last run's slot still
// passes over while recovery replays its stream.
//
// The slot says where the stream stands: the lines the files still lack (from the first one
// not wholly written, with how much of it is) and the current file with its size. It is told
// before every write, so that after a crash in the middle of one the file's size tells how far
// the write got, and after every pass.
//
// A resumed rotator takes the entries replayed to it but passes over what the last run had
// already written: the entries the slot says were written (or dropped) before it, and, of
// those it takes, the bytes its file already holds.
//   Slot: first id 7 with 30 of its bytes written, next id 8, file of 1000 bytes that now
//   holds 1040 (a write after the slot): ids below 7 are passed over, and of the lines from 7
//   on the first 30 + 40 bytes, which the file holds already.
// Until its replay has taken a line and passed over those bytes, the slot keeps saying what
// the last run's did: the run that ends before then leaves it as it was.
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
    // A rotator that goes on where `resume` says the last run's stream stopped; `onDisk` is
    // the size of the slot's file now. A slot without a date names no file (nothing reached
    // one): `onDisk` is not looked at, and only the part of its first line that the slot says
    // is written is passed over.
    RotatorSlot(const SlotState& resume, uint64_t onDisk);

    // Takes the slot of `identity` in `journal` (none: the slot tells nothing).
    void attach(Journal* journal, const std::string& identity);

    // Recovery: whether the entry `id` is wanted, i.e. not written or dropped before the slot.
    bool wants(uint64_t id);
    // Recovery: of the `buffered` bytes, after an entry was taken, how many at the front the
    // file already holds; the caller takes them out of the buffer.
    size_t skip(size_t buffered);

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

    // A resumed slot says what the last run's did until its replay has taken a line and
    // passed over what the file holds.
    bool keepsLastRunsWord() const;
};
