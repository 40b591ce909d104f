#include "files/RotatorSlot.h"

#include <algorithm>

RotatorSlot::RotatorSlot(const SlotState& resume, const std::string& file, uint64_t onDisk)
    : resumed_(true), firstId_(resume.firstId), nextId_(resume.nextId) {
    // A line whose beginning was written: that beginning.
    if (resume.firstId != 0) skipBytes_ = resume.firstOffset;
    // What the file holds past the slot's size was written after the slot was told: passed
    // over only where it is seen to be this stream's.
    if (!resume.date.empty()) {
        const uint64_t slotSize = static_cast<uint64_t>(std::max<int64_t>(resume.fileSize, 0));
        if (onDisk > slotSize) {
            held_ = true;
            heldFile_ = file;
            heldFrom_ = slotSize;
            heldBytes_ = onDisk - slotSize;
        }
    }
}

void RotatorSlot::resumeByContent() {
    resumed_ = true;
    held_ = true;
    byContent_ = true;
}

void RotatorSlot::attach(Journal* journal, const std::string& identity) {
    if (!journal) return;
    journal_ = journal;
    identity_ = identity;
    slot_ = journal->openSlot(identity);
}

bool RotatorSlot::wants(uint64_t id) {
    if (id != firstId_ && id < nextId_) return false;
    lineTaken_ = true;
    return true;
}

size_t RotatorSlot::skip(size_t buffered) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(skipBytes_, buffered));
    skipBytes_ -= n;
    return n;
}

bool RotatorSlot::keepsLastRunsWord() const {
    return resumed_ && (skipBytes_ > 0 || !lineTaken_);
}

void RotatorSlot::tell(const LineBuffer& buffer, uint64_t nextId, SlotState at) {
    // Without a slot (no journal) the oldest id still needed is kept all the same: the
    // receivers that answer a message once it is in its files go by it.
    if (held_ || keepsLastRunsWord()) return;
    if (buffer.empty()) {
        at.nextId = nextId;
    } else if (buffer.startsInsideALine()) {
        at.firstId = buffer.lineId(0);
        at.firstOffset = buffer.firstLineWritten();
        at.nextId = buffer.lines() > 1 ? buffer.lineId(1) : nextId;
    } else {
        at.nextId = buffer.lineId(0);
    }
    needs_ = at.firstId != 0 ? at.firstId : at.nextId;
    if (slot_ < 0) return;
    at.identity = identity_;
    journal_->writeSlot(slot_, at);
}
