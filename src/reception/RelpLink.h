// What the stream receiver keeps for one RELP connection beside its bytes: the session
// (RelpSession.h), the syslog commands whose messages are in the incoming list and wait to be
// safe, and the answers not yet written to the socket.
//
// A message is safe, and its "200 OK" may go, once a restart or a crash of the server cannot
// lose it:
// - the journal recorded its batch, and no sync is asked for (journal_sync_ms 0): the record
//   is in the page cache, which outlives the process;
// - the journal recorded its batch, and the sync that covers it is over (durable id past it);
// - the journal did not record it (out of service, or none at all): once it is in its files
//   (the files horizon past it).
//   recorded, syncing, durable 40: id 39 is safe, id 40 waits for the next sync
//   not recorded, files horizon 12: id 11 is safe, id 12 waits for the dispatcher
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reception/RelpSession.h"

// How far the server has made messages safe, as the loop reads it.
struct RelpSafety {
    bool syncing = false;       // the journal syncs: a record counts once the durable id passes
    uint64_t durableId = 0;     // every recorded message below it is on the disk
    uint64_t filesHorizon = 0;  // every message below it is in its files
};

class RelpLink {
  public:
    // The loop stops reading a connection with this many commands unanswered (the session
    // breaks at its own, higher limit: one read of small frames stays below it) ...
    static constexpr size_t kMostUnansweredRead = 4096;
    // ... or with this many answer bytes its client has not taken.
    static constexpr size_t kMostUnsentBytes = 256 * 1024;

    RelpSession session;

    // The message of the syslog command `txnr` went to the incoming list with this id; it is
    // answered once safe. In the order the messages came (their ids rise).
    void waitFor(uint32_t txnr, uint64_t id, bool recorded) {
        waiting_.push_back({txnr, id, recorded});
    }
    // Marks ready, oldest first, every waiting message that is safe now; stops at the first
    // that is not (answers go in order anyway). Returns how many were marked.
    size_t settle(const RelpSafety& safety);
    // Messages still waiting to be safe.
    size_t waiting() const { return waiting_.size() - head_; }
    // The oldest waiting message was not recorded: only the files horizon can settle it.
    bool waitsForFiles() const { return waiting() > 0 && !waiting_[head_].recorded; }

    // The answers that may go now, appended to what is still unsent.
    void collect() { session.drainAnswers(out_); }
    // The answer bytes not yet written, and that `n` of them were.
    const char* unsent() const { return out_.data() + sent_; }
    size_t unsentBytes() const { return out_.size() - sent_; }
    void consume(size_t n);
    // Appends the hint that the server closes the session.
    void closing() { appendRelpServerClose(out_); }

    // Reading goes on: the session takes more, with neither too many commands unanswered nor
    // too many answer bytes unsent.
    bool readable() const {
        return !ended && session.unanswered() < kMostUnansweredRead &&
               unsentBytes() < kMostUnsentBytes;
    }
    // Nothing more is read: close came, or open was refused (the answers still go).
    bool ended = false;
    // The events the loop watches this connection for (epoll's EPOLLIN, EPOLLOUT).
    uint32_t watched = 0;
    // The loop's marks: it has answers to look at after this turn; at the stop, its client
    // has nothing more to read from the kernel, and its side of the connection is shut.
    bool touched = false;
    bool drained = false;
    bool shut = false;

  private:
    struct Waiting {
        uint32_t txnr;
        uint64_t id;
        bool recorded;
    };
    // From head_ on; a vector whose room is kept, so that once it has grown a message costs
    // no allocation here.
    std::vector<Waiting> waiting_;
    size_t head_ = 0;
    std::string out_;
    size_t sent_ = 0;
};
