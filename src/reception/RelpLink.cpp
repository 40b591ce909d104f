#include "reception/RelpLink.h"

namespace {
// The written front of the answer buffer is dropped once it is this large, so that a client
// that reads slowly does not make the buffer move its bytes at every write.
constexpr size_t kCompactBytes = 64 * 1024;
}  // namespace

size_t RelpLink::settle(const RelpSafety& safety) {
    size_t marked = 0;
    while (!waiting_.empty()) {
        const Waiting& w = waiting_.front();
        const bool safe =
            w.recorded ? !safety.syncing || w.id < safety.durableId : w.id < safety.filesHorizon;
        if (!safe) break;
        session.markReady(w.txnr);
        waiting_.pop_front();
        ++marked;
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
