#include "reception/RelpLink.h"

#include <cstddef>

namespace {
// The written front of the answer buffer is dropped once it is this large, so that a client
// that reads slowly does not make the buffer move its bytes at every write.
constexpr size_t kCompactBytes = 64 * 1024;
// The settled front of the waiting messages is dropped once it is this long and half of them.
constexpr size_t kCompactWaiting = 1024;
}  // namespace

size_t RelpLink::settle(const RelpSafety& safety) {
    const size_t first = head_;
    for (; head_ < waiting_.size(); ++head_) {
        const Waiting& w = waiting_[head_];
        const bool safe =
            w.recorded ? !safety.syncing || w.id < safety.durableId : w.id < safety.filesHorizon;
        if (!safe) break;
        session.markReady(w.txnr);
    }
    const size_t marked = head_ - first;
    if (head_ == waiting_.size()) {
        waiting_.clear();
        head_ = 0;
    } else if (head_ >= kCompactWaiting && 2 * head_ >= waiting_.size()) {
        // Messages that wait long (for a sync, or the files) do not make it grow for ever.
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return marked;
}

void RelpLink::consume(size_t n) {
    sent_ += n;
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    } else if (sent_ >= kCompactBytes) {
        out_.erase(0, sent_);
        sent_ = 0;
    }
}
