// The dispatcher's rounds of writing: a round is one look at the incoming list and the
// messages it took, and it writes about a budget's worth of bytes at the most, so that
// messages never wait behind many large writes in a row. Rotators draw on the budget; a
// write-out that finds it spent waits in the round's queue for the next round.
//   Budget 4 MiB a round, 20 buffers of 10 MiB outgrowing the cut in one round: about one
//   buffer's worth a round, the rest in the rounds that follow, a millisecond apart.
// Without a limit (recovery, tests) rounds never run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class LogRotator;

class WriteRound {
  public:
    // From the next round on, each round writes about `bytes` at the most; 0: no limit.
    void limit(int64_t bytes) { perRound_ = bytes; }
    // A round begins: the budget is whole again. False without a limit (nothing to do).
    bool begin() {
        if (perRound_ <= 0) return false;
        left_ = perRound_;
        return true;
    }
    // The next write-out that waits, while the budget lasts (taken out of the queue: it
    // queues itself again when it is not done); null when none is left or the budget is spent.
    LogRotator* nextWaiting() {
        if (waiting_.empty() || spent()) return nullptr;
        LogRotator* r = waiting_.front();
        waiting_.pop_front();
        return r;
    }

    // What rotators ask. A write that begins within the budget goes on to its end, so the
    // budget may end below zero.
    bool spent() const { return left_ <= 0; }
    uint64_t left() const { return left_ > 0 ? static_cast<uint64_t>(left_) : 0; }
    void spend(size_t bytes) { left_ -= static_cast<int64_t>(bytes); }
    // A write-out waits for the next round. The rotator asks once for each wait.
    void wait(LogRotator* r) { waiting_.push_back(r); }

    // Writes wait for a round: the owner should not sleep long.
    bool writesLeft() const { return !waiting_.empty() || spent(); }

    // ---- Turns for a disk that refuses ----
    // With turns on (the owner takes them, see Dispatcher::writeInTurns), a rotator whose write
    // failed (a full disk) writes no more by itself: it waits here, and the owner's turns write
    // each rotator that waits in turn, the small backlogs before the large ones, until its buffer
    // is empty. When space comes back, the quiet senders' lines go in first, not behind a flooder's
    // backlog. Off: each rotator tries again by itself (recovery, a rotator on its own).
    void takeTurns(bool on) { turns_ = on; }
    bool takesTurns() const { return turns_; }
    void stall(LogRotator* r) { stalled_.push_back(r); }
    std::deque<LogRotator*>& stalled() { return stalled_; }
    bool anyStalled() const { return !stalled_.empty(); }

  private:
    int64_t perRound_ = 0;
    int64_t left_ = INT64_MAX;
    std::deque<LogRotator*> waiting_;
    bool turns_ = false;
    std::deque<LogRotator*> stalled_;
};
