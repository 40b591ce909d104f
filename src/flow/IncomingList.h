// The incoming list: datagrams on their way from the receiver thread to the dispatcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/MessageBatch.h"

// First in, first out, unbounded; one consumer, and one producer for each way messages come in
// (datagrams, streams), which take turns. The producers hand over whole batches and the dispatcher
// takes every queued batch at once, so the lock is held only to move a few pointers, and no
// datagram is copied on the way: emptied batches go back to the receiver with their buffers. The
// list owns the hand-over: a taker with nothing to take sleeps on the list until a batch comes, its
// timeout passes, or the producer closes it.
class IncomingList {
  public:
    IncomingList() = default;
    IncomingList(const IncomingList&) = delete;
    IncomingList& operator=(const IncomingList&) = delete;

    // Appends one record (the address must be text that parseAddress takes).
    void append(const message& m);
    // What became of a batch handed over: the id of its first message (the others follow)
    // and whether the journal recorded it.
    struct Appended {
        uint64_t firstId = 0;
        bool recorded = false;
    };
    // Appends every record of the batch; the batch comes back empty (with recycled buffers).
    // With a journal, the batch is written to it first and gets its ids there; producers
    // take turns, so the journal's order is the list's. Without one, the list gives the ids
    // itself, from 1 on, so that a message can still be matched against filesHorizon().
    Appended appendBatch(MessageBatch& batch);
    // Set before any producer runs.
    void setJournal(BatchRecorder* journal) { journal_ = journal; }
    // The journal is out of service (it records no batch now); from any thread.
    bool journalOut() const { return journal_ && journal_->outOfService(); }
    // While it is out, from the taker's thread between batches: it tries again, in turn with
    // the producers, so that it comes back as soon as it can also when no batch comes.
    void tendJournal();
    // Takes every queued batch, in order. The batches `out` held before are recycled.
    // False when none was queued.
    bool takeBatches(std::vector<MessageBatch>& out) { return waitBatches(out, 0); }
    // The same, waiting up to `timeoutMs` for a batch when none is queued (-1: as long as it
    // takes). False when none came in that time, or the list is closed and empty.
    bool waitBatches(std::vector<MessageBatch>& out, int timeoutMs);
    // Takes every queued record, in order, into one batch (cleared first). False when none.
    bool takeAll(MessageBatch& out);
    // Takes the head record. False when empty.
    bool takeFront(message& out);
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
    size_t size() const { return count_.load(std::memory_order_acquire); }

    // Before any producer runs: how many producers will each close() the list (1 unless set).
    void setProducers(unsigned producers) { openProducers_ = producers; }
    // A producer is done. Once every producer is, nothing more will be appended, and a waiting
    // taker wakes.
    void close();
    // Wakes a waiting taker without a batch (it has something else to look at).
    void poke();
    // Closed, and every record taken.
    bool finished() const;

    // Every message with an id below this one is in its files, as the dispatcher last
    // published it (about once a second); from any thread.
    uint64_t filesHorizon() const { return filesHorizon_.load(std::memory_order_acquire); }
    void setFilesHorizon(uint64_t horizon) {
        filesHorizon_.store(horizon, std::memory_order_release);
    }

    // The dispatcher's unwritten lines are past three quarters of its memory bound: senders
    // answered once their messages are safe (RELP) are not read meanwhile (their lines are
    // never dropped, so they must not reach the bound). Published by the dispatcher as it
    // writes; from any thread.
    bool crowded() const { return crowded_.load(std::memory_order_acquire); }
    void setCrowded(bool crowded) { crowded_.store(crowded, std::memory_order_release); }

  private:
    BatchRecorder* journal_ = nullptr;
    std::mutex producers_;  // one producer at a time, from the journal's write to the append
    // Held only to append or to take.
    mutable std::mutex myIncomingListMutex;
    std::condition_variable arrived_;
    bool takerWaiting_ = false;
    bool closed_ = false;
    unsigned openProducers_ = 1;  // still to close()
    bool poked_ = false;
    std::vector<MessageBatch> queued_;  // in order of reception
    std::vector<MessageBatch> spare_;   // emptied, buffers kept for the receiver
    size_t taken_ = 0;                  // records of queued_.front() already taken by takeFront
    std::atomic<size_t> count_{0};
    uint64_t nextId_ = 1;  // without a journal; under producers_
    std::atomic<uint64_t> filesHorizon_{0};
    std::atomic<bool> crowded_{false};
};
