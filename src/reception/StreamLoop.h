// The stream receiver's thread (StreamReceiver.h): one epoll set for the listening sockets and
// every connection, read in turns of one read each. Syslog's bytes go through each
// connection's framer into one batch; RELP's through its desk (RelpDesk.h), which answers them.
// The loop owns the connection table, the accepts, the reads, the closes, the idle and
// handshake times, the pauses for memory, backlog and sender_rate, and the stop: the drain,
// or the hand-over of the connections to the service manager's store (ConnectionCarry.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "reception/ConnectionTable.h"
#include "reception/MemoryGuard.h"
#include "reception/RelpDesk.h"
#include "reception/StreamReceiver.h"
#include "reception/TlsSession.h"

// The loop's state, alive for one run().
class StreamReceiver::Loop final : private Framer::Sink, private RelpDesk::Reader {
  public:
    explicit Loop(StreamReceiver& owner);
    // The connections still open are abandoned with the table (no close_notify).
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void run(MemoryGuard& guard);

  private:
    StreamReceiver& r_;
    const int epoll_;
    const int epollError_;  // why there is no epoll set (errno), when there is none
    ConnectionTable connections_;
    RelpDesk relp_;
    std::vector<char> buffer_;
    MessageBatch batch_;
    const SenderAddress* peer_ = nullptr;  // of the connection being read
    bool tlsPeer_ = false;                 // that connection is a TLS one
    // The messages the framer gives next are of `c`.
    void from(const Connection& c) {
        peer_ = &c.peer;
        tlsPeer_ = c.stream.tls() != nullptr;
    }
    unsigned handshaking_ = 0;  // TLS connections in their handshake now
    // At most one line a second tells of refused TLS clients; the rest are counted in the next.
    OncePerSecond refusalLines_{1000};
    int64_t acceptPausedUntilMs_ = -1;
    bool listenersArmed_ = true;
    // No later than the moment the first connection falls idle (INT64_MAX: none open). Reads
    // only move those moments on, so waking at this one and looking again is enough.
    int64_t nextIdleMs_ = INT64_MAX;
    // Messages the framer (or a RELP session) gave since the read began (sender_rate takes them
    // from the bucket).
    uint64_t delivered_ = 0;
    // Connections set aside for their sender's rate (tags), and the first moment one of them
    // may be read again (monotonic ns; INT64_MAX: none).
    std::vector<uint64_t> paused_;
    int64_t nextResumeNs_ = INT64_MAX;
    // The permitted peers seen last (TlsContext::peersGeneration).
    uint64_t peersSeen_ = 0;

    int64_t idleMs() const { return int64_t{r_.idleSeconds_.load()} * 1000; }

    void message(const char* text, size_t length) override;
    void frameCut() override { r_.counters_.framesCut.add(); }
    // Both batches to the incoming list.
    void handOver();
    bool watch(int fd, uint64_t tag, uint32_t events);
    // Each listening socket watched (or no longer) for connections to accept.
    void armListeners(bool armed);
    // Every connection waiting on the listening socket of `listener` and `family`.
    void acceptAll(const StreamListener& listener, int family, int64_t nowMs);
    // A connection's turn: a step of its TLS handshake while it is in one, then one read.
    // False when it has ended (closed here).
    bool turn(Connection& c, int64_t nowMs) override;
    // The bytes of a read to the connection's framer (or RELP session). False when they broke
    // its framing: it is closed here, with the frames before the fault kept.
    bool deliver(Connection& c, size_t bytes, int64_t nowMs);
    // The socket watched for what its stream waits for: room to write, or bytes to read.
    void follow(Connection& c);
    void rewatch(Connection& c);
    // RELP's connections held while the dispatcher's lines crowd its memory bound, or let go.
    void holdRelp(int64_t nowMs);
    // A TLS client refused: counted, told (at most a line a second), closed; nothing of it is
    // stored.
    void refuse(Connection& c, TlsFailure why, const std::string& detail, int64_t nowMs);
    void tellRefusal(const SenderAddress& peer, const std::string& detail, int64_t nowMs);
    void closeConnection(Connection& c, bool finish) override;
    // sender_rate: the messages of the read just delivered are taken from the sender's
    // bucket; when it owes, the connection is set aside until it does not (not watched at
    // all; a RELP connection is still watched for room for its answers).
    void pace(Connection& c);
    // The connections set aside whose time has come are watched and read again. Returns the
    // wait (ms) until the next one is due, -1 when none is set aside.
    int resumeDue(int64_t nowMs);
    // The connections the run before carried, into the table (or read and closed past the
    // limit), at the start of the loop.
    void adoptCarried(int64_t nowMs);
    // Reads a connection that is to be closed at once as far as the kernel holds it (within the
    // backlog bound), then closes it with its partial frame.
    void readAndClose(Connection& c);
    // The stop under a service manager: the plain connections to its store, closed here without
    // a word to their senders.
    void carryToStore();
    // Closes the connections idle past the setting; returns when the next one falls due.
    int64_t closeIdle(int64_t nowMs);
    // Closes each established TLS session whose peer is no longer permitted, with one line.
    void closeNoLongerPermitted();
    // The TLS context of syslog over TLS or of RELP over TLS (one and the same in a server);
    // null when neither is on.
    const TlsContext* anyTls() const {
        return r_.settings_.tls ? r_.settings_.tls : r_.settings_.relpTls;
    }
    void drainAtStop(MemoryGuard& guard);
};
