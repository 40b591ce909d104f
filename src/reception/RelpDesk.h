// RELP's side of the stream loop: what the loop does for a connection accepted on a RELP
// listener beside reading it. Its frames go through the connection's session (RelpSession.h);
// its messages go into a batch of their own, marked as answered (the dispatcher never drops
// their lines); each syslog command waits in its link (RelpLink.h) until its message is safe
// and is then answered, the answers written without blocking. A connection whose client does
// not take its answers, or has many commands unanswered, is not read until that changes, and
// no RELP connection is read while the dispatcher's lines crowd its memory bound
// (IncomingList::crowded): the bound is then reached by datagrams alone, whose lines may be
// dropped.
//
// The loop owns the connections, the reads and the closes (Reader); the desk owns the
// answers. It watches each RELP socket itself, for what its answers and its session wait for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/IncomingList.h"
#include "reception/ConnectionTable.h"
#include "reception/RelpSession.h"

class Journal;

// A stream batch, syslog's or RELP's, is handed over at this many messages, or this many bytes
// of text, so that a journal record stays small: well within the smallest segment (1 MiB, on a
// small file system).
constexpr size_t kMostStreamBatchMessages = 4096;
constexpr size_t kMostStreamBatchBytes = 256 * 1024;
inline bool streamBatchFull(const MessageBatch& batch) {
    return batch.size() >= kMostStreamBatchMessages ||
           batch.bytes().size() >= kMostStreamBatchBytes;
}

class RelpDesk : private RelpSession::Owner {
  public:
    // What the desk asks of the loop that owns the connections.
    class Reader {
      public:
        // Closes `c`; with `finish`, what it sent is as complete as it will ever be.
        virtual void closeConnection(Connection& c, bool finish) = 0;
        // One turn of `c`: a step of its TLS handshake while it is in one, then one read.
        // False when it has ended (closed).
        virtual bool turn(Connection& c, int64_t nowMs) = 0;

      protected:
        ~Reader() = default;
    };
    struct Settings {
        IncomingList& list;
        Journal* journal;  // null: none; the answers then wait for the files
        StreamCounters& counters;
        Reporter& reporter;
        const platform::Clock& clock;  // the time a batch's lines carry
        // Raised, with the list poked, while answers wait for the files (null: never).
        std::atomic<bool>* writeNow;
    };

    // `epoll`: the loop's event set, where each RELP socket is watched with its table's tag.
    RelpDesk(Reader& reader, ConnectionTable& connections, int epoll, const Settings& settings);

    // A connection just accepted (and watched for reading) on a RELP listener: its link.
    void opened(Connection& c);
    // The bytes of a read to the connection's session; its messages into the batch, counted in
    // `messages` (sender_rate takes them from the bucket). False when they broke a rule of the
    // protocol: counted, told and closed here.
    bool feed(Connection& c, const char* data, size_t bytes, int64_t nowMs, uint64_t& messages);
    // `c`, a RELP connection, is being closed: its session counted out; with `finish`, a frame
    // cut short is counted (its client sends it again, unanswered).
    void closing(Connection& c, bool finish);
    // The batch of RELP messages to the incoming list: each command then waits for its id.
    void handOver();
    // The connections that read or were handed over since the last call are answered as far as
    // their messages are safe now.
    void answerTouched();
    // Every connection with commands waiting is answered as far as they are safe now.
    void answerAll();
    // The journal's sync moved its durable id (its event fired).
    void synced();

    // Whether a RELP connection is read now: not while it is set aside for its sender's rate,
    // nor while the dispatcher's lines crowd its memory bound.
    bool reads(const Connection& c) const { return c.notBeforeNs == 0 && !held_; }
    bool held() const { return held_; }
    // Every RELP connection held (not read), or read again: a connection read again is read at
    // once when its TLS session holds bytes epoll does not see. Held is not idle: each one's
    // idle time begins again at `nowMs` when it is let go.
    void hold(bool held, int64_t nowMs);
    // A connection set aside for its sender's rate may be read again.
    void resume(Connection& c, int64_t nowMs);
    // The socket watched for what the connection waits for: room for its answers, bytes to
    // read (unless it is not read now), a step of its handshake.
    void follow(Connection& c);
    // An event on a RELP connection: room for its answers, bytes to read, or its end.
    void event(Connection& c, uint32_t events, int64_t nowMs);
    // Between two waits of the loop: while answers wait for the files, they are looked at when
    // the files horizon moved, and the dispatcher is asked to write every buffer now and then.
    // Returns how soon the loop should look again (ms; -1: no sooner than it would).
    int64_t look(int64_t nowMs);
    // The stop, once the connections are read: every command whose message the journal holds
    // is answered (once the sync that covers it is over, when the journal syncs), then the
    // serverclose hint goes, and the clients have a moment to read it all before the close.
    void answerAtStop(int64_t deadline);

  private:
    Reader& reader_;
    ConnectionTable& connections_;
    const int epoll_;
    const Settings settings_;
    // RELP's messages, which get their ids when the batch is handed over; each names the
    // connection it came on (its tag), its command and its place in the batch.
    MessageBatch batch_;
    struct InBatch {
        uint64_t tag;
        uint32_t txnr;
        uint32_t index;
    };
    std::vector<InBatch> inBatch_;
    const Connection* from_ = nullptr;  // the connection being fed
    uint64_t* fed_ = nullptr;           // and the count of its messages
    std::vector<uint64_t> touched_;     // connections with answers to look at
    // A message not recorded by the journal waits for the files: their horizon is looked at
    // every kFilesLookMs meanwhile.
    bool filesWaited_ = false;
    uint64_t lastFilesHorizon_ = 0;
    bool held_ = false;
    int64_t lastWriteAskMs_ = INT64_MIN / 2;
    OncePerSecond faultLines_{1000};

    void message(uint32_t txnr, const char* text, size_t length) override;
    void touch(Connection& c);
    RelpSafety safetyNow() const;
    // A connection's answers: the messages safe now marked, what may go collected and
    // written. False when the connection has closed (its last answer gone, or broken).
    bool answer(Connection& c, const RelpSafety& safety);
    // Writes what the client has not yet taken of the answers, without waiting. False when
    // the connection has closed.
    bool flush(Connection& c);
    // Read now, when its TLS session holds bytes epoll does not see.
    void readOn(Connection& c, int64_t nowMs);
    // A client broke a frame or a rule: counted, told (a line a second at most), closed.
    void breakSession(Connection& c, RelpFault fault, int64_t nowMs);
};
