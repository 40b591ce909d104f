#include "reception/StreamReceiver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "core/Address.h"
#include "core/DatagramText.h"
#include "journal/Journal.h"
#include "reception/ConnectionTable.h"
#include "reception/PracticalSocket.h"
#include "reception/RateLimiter.h"
#include "reception/TlsContext.h"
#include "reception/TlsSession.h"

namespace {
// Descriptors the rest of the process may need beside the connections: standard streams,
// the datagram sockets, the journal, the log file being written, an archive and its input,
// the events, the epoll set, the listening sockets.
constexpr unsigned kOtherDescriptors = 64;
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kEvents = 256;
// A batch is handed over at this many messages, or this many bytes of text, so that a journal
// record stays small: well within the smallest segment (1 MiB, on a small file system).
constexpr size_t kMostBatchMessages = 4096;
constexpr size_t kMostBatchBytes = 256 * 1024;
// At the stop, the connections are drained for this long at the most: senders that go on flat
// out must not hold it for ever.
constexpr int64_t kMostDrainMs = 2000;
// Flow control: while the dispatcher has this many messages still to take, no connection is
// read, so a sender faster than the disk is slowed by TCP itself instead of growing the
// server's memory (about 30 MB of 200-byte messages; the dispatcher takes them all at once).
constexpr size_t kMostQueuedMessages = 128 * 1024;
// After a failed accept for want of descriptors or memory, the queue waits this long.
constexpr int64_t kAcceptPauseMs = 100;
// A TLS client has this long for its handshake, and this many may be in theirs at once: one
// more is closed at once. Established connections are read in the same turns either way.
constexpr int64_t kHandshakeMs = 10 * 1000;
constexpr unsigned kMostHandshakes = 256;
// While a RELP message waits for the files (the journal did not record it), the files horizon
// is looked at this often: the dispatcher publishes it about once a second. So is, while RELP
// connections are held, whether the dispatcher's lines still crowd its memory bound.
constexpr int64_t kFilesLookMs = 100;
// Meanwhile the dispatcher is asked this often to write every buffer: a few small writes a
// second while the journal is out of service, and answers within about this long.
constexpr int64_t kFilesAskMs = 200;
// At the stop, the answers and the serverclose hint have this long to reach the clients
// before the connections close (within the drain's time).
constexpr int64_t kMostLingerMs = 500;

// epoll's data word: what an event is about. A listening socket's tag follows from its
// listener's place and its family; a connection's is the table's (ConnectionTable.h).
//   listener 1 (TLS), IPv6: 1 + 2 * 1 + 1 = tag 4
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kFirstListenerTag = 1;
constexpr uint64_t listenerTag(size_t index, int family) {
    return kFirstListenerTag + 2 * index + static_cast<uint64_t>(family);
}
// The wake of recheckPeers(), after the listeners' tags, and below it the journal's sync
// that moved its durable id: RELP answers may go.
constexpr uint64_t kWakeTag = ConnectionTable::kFirstTag - 1;
constexpr uint64_t kSyncedTag = ConnectionTable::kFirstTag - 2;
static_assert(listenerTag(5, 1) < kSyncedTag, "six listeners fit below the wakes' tags");

constexpr size_t faultIndex(RelpFault fault) {
    return static_cast<size_t>(fault);
}
static_assert(kRelpFaults == kRelpCloseReasons,
              "a label for each fault, and one (0) for a stream cut inside a frame");
}  // namespace

// The loop's state, alive for one run().
class StreamReceiver::Loop : private Framer::Sink, private RelpSession::Owner {
  public:
    explicit Loop(StreamReceiver& owner) : r_(owner), buffer_(kReadBytes) {}
    // The connections still open are abandoned with the table (no close_notify).
    ~Loop() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    void run(MemoryGuard& guard);

  private:
    StreamReceiver& r_;
    int epoll_ = -1;
    ConnectionTable connections_;
    std::vector<char> buffer_;
    MessageBatch batch_;
    // RELP's messages in a batch of their own: their senders are answered once they are safe,
    // and the dispatcher never drops their lines (MessageBatch::answered).
    MessageBatch relpBatch_;
    const SenderAddress* peer_ = nullptr;  // of the connection being read
    bool tlsPeer_ = false;                 // that connection is a TLS one
    uint64_t tag_ = 0;                     // and its tag
    // RELP messages in relpBatch_, which get their ids when it is handed over.
    struct InBatch {
        uint64_t tag;
        uint32_t txnr;
        uint32_t index;
    };
    std::vector<InBatch> inBatch_;
    std::vector<uint64_t> touched_;  // RELP connections with answers to look at
    // A RELP message not recorded by the journal waits for the files: their horizon is looked
    // at every kFilesLookMs meanwhile.
    bool filesWaited_ = false;
    uint64_t lastFilesHorizon_ = 0;
    // RELP connections are not read: the dispatcher's lines crowd its memory bound.
    bool relpHeld_ = false;
    int64_t lastWriteAskMs_ = INT64_MIN / 2;
    OncePerSecond relpLines_{1000};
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

    int64_t idleMs() const { return int64_t{r_.idleSeconds_.load()} * 1000; }

    void message(const char* text, size_t length) override {
        ++delivered_;
        if (batch_.empty()) batch_.received = r_.clock_.now();
        batch_.add(*peer_, text, length);
        if (tlsPeer_) r_.counters_.tlsMessages.add();
        if (batch_.size() >= kMostBatchMessages || batch_.bytes().size() >= kMostBatchBytes)
            handOver();
    }
    void frameCut() override { r_.counters_.framesCut.add(); }
    // A RELP syslog command's message: the text a datagram of those bytes gives, answered once
    // its batch is safe.
    void message(uint32_t txnr, const char* text, size_t length) override {
        ++delivered_;
        if (relpBatch_.empty()) relpBatch_.received = r_.clock_.now();
        relpBatch_.add(*peer_, text, messageTextLength(text, length));
        inBatch_.push_back({tag_, txnr, static_cast<uint32_t>(relpBatch_.size() - 1)});
        r_.counters_.relpMessages.add();
        if (relpBatch_.size() >= kMostBatchMessages || relpBatch_.bytes().size() >= kMostBatchBytes)
            handOver();
    }

    void handOver();
    void from(const Connection& c) {
        peer_ = &c.peer;
        tlsPeer_ = c.stream.tls() != nullptr;
        tag_ = connections_.tagOf(c);
    }
    void touch(Connection& c) {
        if (c.relp->touched) return;
        c.relp->touched = true;
        touched_.push_back(connections_.tagOf(c));
    }
    RelpSafety safetyNow() const;
    // A RELP connection's answers: the messages safe now marked, what may go collected and
    // written. False when the connection has closed (its last answer gone, or broken).
    bool answer(Connection& c, const RelpSafety& safety);
    void answerTouched();
    void answerAll();
    // Writes what the client has not yet taken of a RELP connection's answers, without
    // waiting. False when the connection has closed.
    bool flush(Connection& c);
    void followRelp(Connection& c);
    // Whether a RELP connection is read now: not while it is set aside for its sender's rate,
    // nor while the dispatcher's lines crowd its memory bound (IncomingList::crowded).
    bool readsRelp(const Connection& c) const { return c.notBeforeNs == 0 && !relpHeld_; }
    // Every RELP connection held, or read again.
    void holdRelp(bool held, int64_t nowMs);
    // An event on a RELP connection: room for its answers, bytes to read, or its end.
    void relpEvent(Connection& c, uint32_t events, int64_t nowMs);
    // A RELP client broke a frame or a rule: counted, told (a line a second at most), closed.
    void breakRelp(Connection& c, RelpFault fault, int64_t nowMs);
    void answerAtStop(int64_t deadline);
    bool watch(int fd, uint64_t tag, uint32_t events);
    // Each listening socket watched (or no longer) for connections to accept.
    void armListeners(bool armed);
    // Every connection waiting on the listening socket of `listener` and `family`.
    void acceptAll(const StreamListener& listener, int family, int64_t nowMs);
    // A connection's turn: a step of its TLS handshake while it is in one, then one read.
    // False when it has ended (closed here).
    bool turn(Connection& c, int64_t nowMs);
    // The bytes of a read to the connection's framer. False when they broke its framing: it is
    // closed here, with the frames before the fault kept.
    bool deliver(Connection& c, size_t bytes, int64_t nowMs);
    // The socket watched for what its stream waits for: room to write, or bytes to read.
    void follow(Connection& c) {
        if (c.relp) {
            followRelp(c);
        } else if (c.watchingWrite != c.stream.wantsWrite()) {
            rewatch(c);
        }
    }
    void rewatch(Connection& c);
    // A TLS client refused: counted, told (at most a line a second), closed; nothing of it is
    // stored.
    void refuse(Connection& c, TlsFailure why, const std::string& detail, int64_t nowMs);
    void tellRefusal(const SenderAddress& peer, const std::string& detail, int64_t nowMs);
    void closeConnection(Connection& c, bool finish);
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
    // The permitted peers seen last (TlsContext::peersGeneration).
    uint64_t peersSeen_ = 0;
    // Closes each established TLS session whose peer is no longer permitted, with one line.
    void closeNoLongerPermitted();
    // The TLS context of syslog over TLS or of RELP over TLS (one and the same in a server);
    // null when neither is on.
    const TlsContext* anyTls() const {
        return r_.settings_.tls ? r_.settings_.tls : r_.settings_.relpTls;
    }
    void drainAtStop(MemoryGuard& guard);
};

bool StreamReceiver::Loop::watch(int fd, uint64_t tag, uint32_t events) {
    struct epoll_event ev {};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void StreamReceiver::Loop::armListeners(bool armed) {
    if (armed == listenersArmed_) return;
    listenersArmed_ = armed;
    for (size_t i = 0; i < r_.listeners_.size(); ++i) {
        for (int family = 0; family < 2; ++family) {
            const int fd = r_.listeners_[i].descriptor(family == 1);
            if (fd < 0) continue;
            struct epoll_event ev {};
            ev.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
            ev.data.u64 = listenerTag(i, family);
            epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
    }
}

void StreamReceiver::Loop::acceptAll(const StreamListener& listener, int family, int64_t nowMs) {
    const bool tls = listener.tls();
    const TlsContext* context = listener.relp() ? r_.settings_.relpTls : r_.settings_.tls;
    for (;;) {
        struct sockaddr_storage peer;
        const int fd = listener.sockets[family]->acceptConnection(peer);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPERM || errno == EPROTO)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the connections wait in the kernel's queue.
                acceptPausedUntilMs_ = nowMs + kAcceptPauseMs;
                armListeners(false);
            }
            return;
        }
        const uint64_t open = r_.counters_.connections.get();
        // Counted before the close: whoever sees the connection closed finds it counted.
        if (open >= r_.maxConnections_) {
            r_.counters_.refused.add();
            ::close(fd);
            continue;
        }
        if (tls && handshaking_ >= kMostHandshakes) {
            r_.counters_.tlsFailures[static_cast<unsigned>(TlsFailure::HandshakeLimit)].add();
            ::close(fd);
            tellRefusal(
                addressOf(reinterpret_cast<const sockaddr*>(&peer)),
                "already " + std::to_string(kMostHandshakes) + " connections in their handshake",
                nowMs);
            continue;
        }
        Connection& c =
            connections_.add(fd, addressOf(reinterpret_cast<const sockaddr*>(&peer)), nowMs);
        c.kind = listener.kind;
        if ((tls && (!context || !c.stream.startTls(*context))) ||
            !watch(fd, connections_.tagOf(c), EPOLLIN)) {
            c.stream.close();
            connections_.release(c);
            continue;
        }
        r_.counters_.connections.add();
        if (listener.relp()) {
            // Answers are small and the client waits for them: none held back for a fuller
            // segment (Nagle) while the client's acknowledgement is delayed.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            c.relp.reset(new RelpLink());
            c.relp->watched = EPOLLIN;
            r_.counters_.relpSessions.add();
            if (relpHeld_) followRelp(c);
        }
        nextIdleMs_ = std::min(nextIdleMs_, nowMs + idleMs());
        if (tls) {
            ++handshaking_;
            r_.counters_.tlsConnections.add();
            nextIdleMs_ = std::min(nextIdleMs_, nowMs + kHandshakeMs);
        }
    }
}

void StreamReceiver::Loop::closeConnection(Connection& c, bool finish) {
    if (c.relp) {
        // A RELP frame cut short is not taken: its client sends it again, unanswered.
        if (finish && c.relp->session.inFrame()) r_.counters_.relpClosed[0].add();
        r_.counters_.relpSessions.sub();
    } else if (finish) {
        from(c);
        c.framer.finish(*this);
    }
    if (c.stream.tls()) {
        if (c.stream.handshaking()) --handshaking_;
        r_.counters_.tlsConnections.sub();
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.stream.fd(), nullptr);
    c.stream.close();
    connections_.release(c);
    r_.counters_.connections.sub();
}

void StreamReceiver::Loop::rewatch(Connection& c) {
    c.watchingWrite = c.stream.wantsWrite();
    struct epoll_event ev {};
    ev.events = c.watchingWrite ? static_cast<uint32_t>(EPOLLOUT) : static_cast<uint32_t>(EPOLLIN);
    ev.data.u64 = connections_.tagOf(c);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.stream.fd(), &ev);
}

void StreamReceiver::Loop::tellRefusal(const SenderAddress& peer, const std::string& detail,
                                       int64_t nowMs) {
    uint64_t untold = 0;
    if (!refusalLines_.allow(nowMs, untold)) return;
    std::string line = "tls: refused " + addressText(peer) + ": " + detail;
    if (untold > 0) line += " (and " + std::to_string(untold) + " more since the last such line)";
    r_.reporter_.problem(line);
}

void StreamReceiver::Loop::refuse(Connection& c, TlsFailure why, const std::string& detail,
                                  int64_t nowMs) {
    r_.counters_.tlsFailures[static_cast<unsigned>(why)].add();
    tellRefusal(c.peer, detail, nowMs);
    closeConnection(c, false);
}

bool StreamReceiver::Loop::deliver(Connection& c, size_t bytes, int64_t nowMs) {
    from(c);
    if (c.relp) {
        RelpLink& link = *c.relp;
        if (link.ended) return true;  // what follows close is not read
        const bool more = link.session.feed(buffer_.data(), bytes, *this);
        touch(c);
        if (more) return true;
        if (link.session.fault() != RelpFault::kNone) {
            breakRelp(c, link.session.fault(), nowMs);
            return false;
        }
        link.ended = true;
        return true;
    }
    if (c.framer.feed(buffer_.data(), bytes, *this)) return true;
    closeConnection(c, false);
    return false;
}

void StreamReceiver::Loop::breakRelp(Connection& c, RelpFault fault, int64_t nowMs) {
    r_.counters_.relpClosed[faultIndex(fault)].add();
    uint64_t untold = 0;
    if (relpLines_.allow(nowMs, untold)) {
        std::string line =
            "relp: closed the session of " + addressText(c.peer) + ": " + relpFaultText(fault);
        if (untold > 0)
            line += " (and " + std::to_string(untold) + " more since the last such line)";
        r_.reporter_.problem(line);
    }
    closeConnection(c, false);
}

void StreamReceiver::Loop::handOver() {
    if (!batch_.empty()) r_.list_.appendBatch(batch_);
    if (relpBatch_.empty()) return;
    relpBatch_.answered = true;
    const IncomingList::Appended appended = r_.list_.appendBatch(relpBatch_);
    for (const InBatch& m : inBatch_) {
        Connection* c = connections_.find(m.tag);
        if (!c || !c->relp) continue;  // broken since: its client sends again what it lacks
        c->relp->waitFor(m.txnr, appended.firstId + m.index, appended.recorded);
        touch(*c);
    }
    if (!inBatch_.empty() && !appended.recorded) filesWaited_ = true;
    inBatch_.clear();
}

RelpSafety StreamReceiver::Loop::safetyNow() const {
    RelpSafety safety;
    if (r_.journal_) {
        safety.syncing = r_.journal_->syncing();
        safety.durableId = r_.journal_->durableId();
    }
    safety.filesHorizon = r_.list_.filesHorizon();
    return safety;
}

bool StreamReceiver::Loop::answer(Connection& c, const RelpSafety& safety) {
    RelpLink& link = *c.relp;
    r_.counters_.relpAcknowledged.add(link.settle(safety));
    link.collect();
    return flush(c);
}

void StreamReceiver::Loop::answerTouched() {
    if (touched_.empty()) return;
    const RelpSafety safety = safetyNow();
    for (uint64_t tag : touched_) {
        Connection* c = connections_.find(tag);
        if (!c || !c->relp) continue;
        c->relp->touched = false;
        answer(*c, safety);
    }
    touched_.clear();
}

void StreamReceiver::Loop::answerAll() {
    const RelpSafety safety = safetyNow();
    lastFilesHorizon_ = safety.filesHorizon;
    bool filesWaited = false;
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp || c.relp->waiting() == 0) continue;
        if (answer(c, safety) && c.relp->waitsForFiles()) filesWaited = true;
    }
    filesWaited_ = filesWaited;
}

bool StreamReceiver::Loop::flush(Connection& c) {
    RelpLink& link = *c.relp;
    while (link.unsentBytes() > 0) {
        const long n = c.stream.write(link.unsent(), link.unsentBytes());
        if (n < 0) {
            // The client is gone: what it was not answered, it sends again.
            closeConnection(c, false);
            return false;
        }
        if (n == 0) break;
        link.consume(static_cast<size_t>(n));
    }
    if (link.unsentBytes() == 0 && link.session.over()) {
        closeConnection(c, false);
        return false;
    }
    followRelp(c);
    return true;
}

void StreamReceiver::Loop::followRelp(Connection& c) {
    RelpLink& link = *c.relp;
    // Set aside for its sender's rate, or held while the lines crowd the memory bound, it is
    // not read; its answers still go (and a handshake goes on).
    const bool reads = readsRelp(c);
    uint32_t events = 0;
    if (c.stream.wantsWrite()) {
        if (reads || c.stream.handshaking()) events = EPOLLOUT;
    } else {
        if ((reads && link.readable()) || c.stream.handshaking()) events |= EPOLLIN;
        if (link.unsentBytes() > 0) events |= EPOLLOUT;
    }
    if (events == link.watched) return;
    link.watched = events;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.u64 = connections_.tagOf(c);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.stream.fd(), &ev);
}

void StreamReceiver::Loop::relpEvent(Connection& c, uint32_t events, int64_t nowMs) {
    RelpLink& link = *c.relp;
    if ((events & EPOLLOUT) && !c.stream.wantsWrite() && link.unsentBytes() > 0) {
        if (!flush(c)) return;
    }
    if (c.stream.handshaking() || (readsRelp(c) && (c.stream.wantsWrite() || link.readable()))) {
        turn(c, nowMs);
        return;
    }
    // Not read (its answers wait, it sent close, or it is held): a peer gone meanwhile is
    // closed, else epoll would tell of its end at every wait.
    if (events & (EPOLLHUP | EPOLLERR)) closeConnection(c, true);
}

void StreamReceiver::Loop::holdRelp(bool held, int64_t nowMs) {
    relpHeld_ = held;
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp) continue;
        // Held is not idle.
        if (!held) {
            c.lastReadMs = nowMs;
            nextIdleMs_ = std::min(nextIdleMs_, nowMs + idleMs());
        }
        followRelp(c);
        // A TLS session may hold decrypted bytes that epoll does not see.
        if (!held && readsRelp(c) && (c.relp->readable() || c.stream.wantsWrite())) turn(c, nowMs);
    }
    handOver();
}

bool StreamReceiver::Loop::turn(Connection& c, int64_t nowMs) {
    if (c.notBeforeNs != 0) return true;  // set aside for its sender's rate
    if (c.stream.handshaking()) {
        TlsFailure why = TlsFailure::Protocol;
        std::string detail;
        switch (c.stream.tls()->handshake(why, detail)) {
            case TlsSession::Step::Waiting:
                follow(c);
                return true;
            case TlsSession::Step::Refused:
                refuse(c, why, detail, nowMs);
                return false;
            case TlsSession::Step::Done:
                break;
        }
        --handshaking_;
        r_.counters_.tlsHandshakes.add();
        c.lastReadMs = nowMs;
        // Records may have come right behind the handshake: read on.
    }
    const StreamRead got = c.stream.read(buffer_.data(), buffer_.size());
    follow(c);
    if (got.bytes > 0) {
        c.lastReadMs = nowMs;
        delivered_ = 0;
        if (!deliver(c, got.bytes, nowMs)) return false;
        if (!got.over()) pace(c);
    }
    if (!got.over()) return true;
    // The peer closed its side (or reset the connection): its last frame is complete as far
    // as it will ever be.
    closeConnection(c, true);
    return false;
}

void StreamReceiver::Loop::pace(Connection& c) {
    RateLimiter* limiter = r_.limiter_;
    if (!limiter || delivered_ == 0 || !limiter->active()) return;
    const int64_t nowNs = RateLimiter::nowNs();
    int64_t notBefore;
    {
        RateLimiter::Turn turn(*limiter, nowNs);
        notBefore = turn.take(c.peer, delivered_);
    }
    if (notBefore <= nowNs) return;
    c.notBeforeNs = notBefore;
    if (c.relp) {
        // Its answers go on meanwhile (the messages read are answered as they become safe):
        // only its reading stops, and a client's window of unanswered commands fills.
        followRelp(c);
    } else {
        // Not watched meanwhile: level-triggered, its unread bytes would wake the loop at once.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.stream.fd(), nullptr);
    }
    paused_.push_back(connections_.tagOf(c));
    nextResumeNs_ = std::min(nextResumeNs_, notBefore);
}

int StreamReceiver::Loop::resumeDue(int64_t nowMs) {
    if (paused_.empty()) return -1;
    const int64_t nowNs = RateLimiter::nowNs();
    if (nowNs >= nextResumeNs_) {
        // Those whose time has come leave the list first: their turns may set them aside again.
        std::vector<uint64_t> due;
        nextResumeNs_ = INT64_MAX;
        size_t kept = 0;
        for (const uint64_t tag : paused_) {
            const Connection* c = connections_.find(tag);
            if (!c || c->notBeforeNs == 0) continue;  // closed since
            if (c->notBeforeNs <= nowNs) {
                due.push_back(tag);
            } else {
                nextResumeNs_ = std::min(nextResumeNs_, c->notBeforeNs);
                paused_[kept++] = tag;
            }
        }
        paused_.resize(kept);
        for (const uint64_t tag : due) {
            Connection* c = connections_.find(tag);
            if (!c) continue;
            c->notBeforeNs = 0;
            // Waiting for its rate is not being idle.
            c->lastReadMs = nowMs;
            if (c->relp) {
                followRelp(*c);
                if (readsRelp(*c) && (c->relp->readable() || c->stream.wantsWrite()))
                    turn(*c, nowMs);
                continue;
            }
            const uint32_t events =
                c->watchingWrite ? static_cast<uint32_t>(EPOLLOUT) : static_cast<uint32_t>(EPOLLIN);
            if (!watch(c->stream.fd(), tag, events)) {
                closeConnection(*c, true);
                continue;
            }
            // Read at once: a TLS session may hold decrypted bytes that epoll does not see.
            turn(*c, nowMs);
        }
        handOver();
    }
    if (paused_.empty()) return -1;
    const int64_t waitNs = std::max<int64_t>(nextResumeNs_ - RateLimiter::nowNs(), 0);
    return static_cast<int>(std::min<int64_t>((waitNs + 999999) / 1000000, 60 * 1000));
}

int64_t StreamReceiver::Loop::closeIdle(int64_t nowMs) {
    int64_t next = INT64_MAX;
    for (Connection& c : connections_) {
        if (!c.isOpen() || c.notBeforeNs != 0 || (c.relp && relpHeld_)) continue;
        const bool handshaking = c.stream.handshaking();
        if (handshaking && nowMs - c.acceptedMs >= kHandshakeMs) {
            refuse(c, TlsFailure::HandshakeTimeout, "no handshake within 10 s", nowMs);
        } else if (c.relp && (c.relp->waiting() > 0 || c.relp->unsentBytes() > 0)) {
            // Waiting for the server's answers, or taking them, is not idle.
            c.lastReadMs = nowMs;
            next = std::min(next, nowMs + idleMs());
        } else if (nowMs - c.lastReadMs >= idleMs()) {
            closeConnection(c, true);
        } else {
            next = std::min(next, c.lastReadMs + idleMs());
            if (handshaking) next = std::min(next, c.acceptedMs + kHandshakeMs);
        }
    }
    return next;
}

void StreamReceiver::Loop::readAndClose(Connection& c) {
    for (int reads = 0; reads < 64 && r_.list_.size() < kMostQueuedMessages; ++reads) {
        const StreamRead got = c.stream.read(buffer_.data(), buffer_.size());
        if (got.bytes > 0 && !deliver(c, got.bytes, platform::monotonicMs()))
            return;  // closed: its framing broke
        if (got.state != StreamRead::State::Interrupted && (got.bytes == 0 || got.over())) break;
        handOver();
    }
    closeConnection(c, true);
    handOver();
}

void StreamReceiver::Loop::adoptCarried(int64_t nowMs) {
    for (CarriedConnection& carried : r_.carried_) {
        Framer framer;
        framer.restore(carried.framing);  // carry::decode lets through only what restores
        if (carried.fd < 0) {
            // Its connection is gone: the frame is complete as far as it will ever be.
            peer_ = &carried.peer;
            tlsPeer_ = false;
            framer.finish(*this);
            continue;
        }
        Connection& c = connections_.add(std::exchange(carried.fd, -1), carried.peer, nowMs);
        c.framer = std::move(framer);
        // Idle as long as it was at the stop: the restart's gap, when nobody read, is not idle.
        c.lastReadMs = nowMs - static_cast<int64_t>(std::min<uint64_t>(
                                   carried.idleMs, static_cast<uint64_t>(idleMs())));
        r_.counters_.connections.add();
        if (r_.counters_.connections.get() > r_.maxConnections_ ||
            !watch(c.stream.fd(), connections_.tagOf(c), EPOLLIN)) {
            r_.counters_.refused.add();
            r_.counters_.carriedClosed.add();
            readAndClose(c);
            continue;
        }
        r_.counters_.carriedAdopted.add();
        nextIdleMs_ = std::min(nextIdleMs_, c.lastReadMs + idleMs());
    }
    r_.carried_.clear();
    handOver();
}

void StreamReceiver::Loop::carryToStore() {
    handOver();  // what was read is in the list before its connection leaves
    const int64_t nowMs = platform::monotonicMs();
    std::vector<CarriedConnection> carried;
    for (Connection& c : connections_) {
        if (!c.isOpen() || c.kind != StreamKind::Syslog || carried.size() >= r_.carryAtStop_)
            continue;
        CarriedConnection k;
        k.fd = c.stream.fd();
        k.peer = c.peer;
        k.idleMs = static_cast<uint64_t>(std::max<int64_t>(0, nowMs - c.lastReadMs));
        k.framing = c.framer.save();
        carried.push_back(std::move(k));
    }
    if (carried.empty()) return;
    std::string problem;
    carry::store(carried, problem);
    if (!problem.empty()) r_.reporter_.problem("tcp: " + problem + "; read and closed instead");
    // Those in the store end here: the next start reads on where they stand.
    std::set<int> stored;
    for (const CarriedConnection& k : carried) stored.insert(k.fd);
    for (Connection& c : connections_)
        if (c.isOpen() && stored.count(c.stream.fd())) closeConnection(c, false);
}

void StreamReceiver::Loop::closeNoLongerPermitted() {
    uint64_t count = 0;
    eventfd_read(r_.wake_, &count);
    const TlsContext* tls = anyTls();
    if (!tls) return;
    const uint64_t generation = tls->peersGeneration();
    if (generation == peersSeen_) return;
    peersSeen_ = generation;
    // What such a peer sent while it was permitted is kept, as at an idle close.
    unsigned closed = 0;
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.stream.tls() || c.stream.handshaking()) continue;
        if (c.stream.tls()->stillPermitted()) continue;
        closeConnection(c, true);
        ++closed;
    }
    if (closed > 0)
        r_.reporter_.problem(
            "tls: closed " + std::to_string(closed) +
            (closed == 1 ? " connection whose peer is" : " connections whose peers are") +
            " no longer permitted (tls_permitted_peer)");
}

void StreamReceiver::Loop::drainAtStop(MemoryGuard& guard) {
    // As reception does: one read per connection and turn, and none while memory is short or
    // the dispatcher has the backlog bound still to take. A flood of 1-byte frames would
    // otherwise turn the kernel's buffers into messages in memory at the stop, some ten times
    // their size. What is still unread at the time limit stays unread; what was read is kept.
    const int64_t deadline = platform::monotonicMs() + kMostDrainMs;
    // A TLS client whose handshake the kernel holds the end of is taken; one still in its
    // handshake has sent nothing to keep.
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.stream.handshaking()) continue;
        turn(c, platform::monotonicMs());
        if (c.isOpen() && c.stream.handshaking()) closeConnection(c, false);
    }
    bool reading = true;
    for (int64_t nowMs = platform::monotonicMs(); reading && nowMs < deadline;
         nowMs = platform::monotonicMs()) {
        if (guard.mustPause(nowMs) || r_.list_.size() >= kMostQueuedMessages) {
            handOver();
            platform::sleepMs(1);
            continue;
        }
        reading = false;
        for (Connection& c : connections_) {
            if (!c.isOpen()) continue;
            // A RELP connection stays open for its answers once its bytes are read; one whose
            // answers wait, or that sent close, is not read further.
            if (c.relp && (c.relp->drained || !c.relp->readable())) {
                c.relp->drained = true;
                continue;
            }
            const StreamRead got = c.stream.read(buffer_.data(), buffer_.size());
            if (got.state == StreamRead::State::Interrupted) {
                reading = true;
                continue;
            }
            if (got.bytes > 0) {
                reading = true;
                if (!deliver(c, got.bytes, nowMs)) continue;
            }
            // What the kernel held is read (or the peer is gone).
            if (got.over() || (got.bytes == 0 && !c.relp)) {
                closeConnection(c, true);
            } else if (got.bytes == 0) {
                c.relp->drained = true;
            }
        }
        handOver();
    }
    handOver();
    answerAtStop(platform::monotonicMs() + kMostDrainMs);
    for (Connection& c : connections_)
        if (c.isOpen()) closeConnection(c, true);
    handOver();
}

// Every RELP command whose message the journal holds is answered (once the sync that covers
// it is over, when the journal syncs), then the serverclose hint goes, and the clients have a
// moment to read it all before the close: a message stored and answered is not sent again. A
// message waiting for the files is not answered here: its client sends it again.
void StreamReceiver::Loop::answerAtStop(int64_t deadline) {
    answerTouched();
    for (;;) {
        answerAll();
        const RelpSafety safety = safetyNow();
        bool syncWaited = false;
        for (Connection& c : connections_) {
            if (c.isOpen() && c.relp && c.relp->waiting() > 0 && !c.relp->waitsForFiles())
                syncWaited = safety.syncing;
        }
        const int64_t nowMs = platform::monotonicMs();
        if (!syncWaited || nowMs >= deadline || !r_.journal_) break;
        struct pollfd p = {r_.journal_->synced().fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(50, deadline - nowMs)));
        r_.journal_->synced().clear();
    }
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp) continue;
        c.relp->collect();
        c.relp->closing();
        c.relp->ended = true;
        flush(c);
    }
    const int64_t lingerEnd = platform::monotonicMs() + kMostLingerMs;
    for (bool open = true; open && platform::monotonicMs() < lingerEnd;) {
        open = false;
        for (Connection& c : connections_) {
            if (!c.isOpen() || !c.relp) continue;
            if (c.relp->unsentBytes() > 0) {
                if (flush(c)) open = true;
                continue;
            }
            // Our side done: the client reads to our end, then closes its own. (A TLS session
            // ends with close_notify at the close.)
            if (!c.relp->shut && !c.stream.tls()) ::shutdown(c.stream.fd(), SHUT_WR);
            c.relp->shut = true;
            const StreamRead got = c.stream.read(buffer_.data(), buffer_.size());
            if (got.over()) {
                closeConnection(c, false);
                continue;
            }
            open = true;
        }
        if (open) platform::sleepMs(2);
    }
}

void StreamReceiver::Loop::run(MemoryGuard& guard) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        r_.reporter_.problem(std::string("tcp: cannot make the event loop: ") +
                             platform::errnoCode(errno).message());
        return;
    }
    watch(r_.stop_.fd(), kStopTag, EPOLLIN);
    if (r_.journal_ && r_.journal_->syncing())
        watch(r_.journal_->synced().fd(), kSyncedTag, EPOLLIN);
    if (r_.wake_ >= 0) watch(r_.wake_, kWakeTag, EPOLLIN);
    if (const TlsContext* tls = anyTls()) peersSeen_ = tls->peersGeneration();
    for (size_t i = 0; i < r_.listeners_.size(); ++i) {
        for (int family = 0; family < 2; ++family) {
            const int fd = r_.listeners_[i].descriptor(family == 1);
            if (fd >= 0) watch(fd, listenerTag(i, family), EPOLLIN);
        }
    }
    adoptCarried(platform::monotonicMs());
    struct epoll_event events[kEvents];
    bool paused = false;
    while (!r_.stop_.raised()) {
        int64_t nowMs = platform::monotonicMs();
        if (guard.mustPause(nowMs)) {
            paused = true;
            r_.stop_.wait(10);
            continue;
        }
        if (r_.list_.size() >= kMostQueuedMessages) {
            paused = true;
            r_.stop_.wait(1);
            continue;
        }
        if (paused) {
            // Not read while paused is not idle.
            paused = false;
            for (Connection& c : connections_) c.lastReadMs = c.acceptedMs = nowMs;
        }
        if (!listenersArmed_ && nowMs >= acceptPausedUntilMs_) armListeners(true);
        if (nowMs >= nextIdleMs_) nextIdleMs_ = closeIdle(nowMs);
        if (r_.list_.crowded() != relpHeld_) holdRelp(!relpHeld_, nowMs);
        if (filesWaited_ && r_.list_.filesHorizon() != lastFilesHorizon_) answerAll();
        if (filesWaited_ && r_.writeNow_ && nowMs - lastWriteAskMs_ >= kFilesAskMs) {
            lastWriteAskMs_ = nowMs;
            r_.writeNow_->store(true);
            r_.list_.poke();
        }
        int64_t wait = nextIdleMs_ == INT64_MAX ? -1 : nextIdleMs_ - nowMs;
        if (!listenersArmed_) wait = wait < 0 ? kAcceptPauseMs : std::min(wait, kAcceptPauseMs);
        const auto sooner = [&wait](int64_t ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
        const int resume = resumeDue(nowMs);
        if (resume >= 0) sooner(resume);
        if (r_.limiter_ && r_.limiter_->watching()) {
            // The end of a sender's time over its rate is told even when it has gone quiet.
            const int64_t nowNs = RateLimiter::nowNs();
            const int64_t sweep = r_.limiter_->sweep(nowNs);
            if (sweep != INT64_MAX) sooner(std::max<int64_t>((sweep - nowNs) / 1000000 + 1, 0));
        }
        if (filesWaited_ || relpHeld_) sooner(kFilesLookMs);
        const int n = epoll_wait(epoll_, events, kEvents,
                                 static_cast<int>(std::min<int64_t>(wait, 60 * 1000)));
        if (n < 0 && errno != EINTR) break;
        nowMs = platform::monotonicMs();
        // Asked again after the sleep, before anything is read (as the datagram receiver does):
        // the events come back at the next wait.
        if (n > 0 && (guard.mustPause(nowMs) || r_.list_.size() >= kMostQueuedMessages)) continue;
        if (r_.list_.crowded() != relpHeld_) holdRelp(!relpHeld_, nowMs);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) continue;  // seen at the top of the loop
            if (tag == kSyncedTag) {
                r_.journal_->synced().clear();
                answerAll();
                continue;
            }
            if (tag == kWakeTag) {
                closeNoLongerPermitted();
                continue;
            }
            if (tag < ConnectionTable::kFirstTag) {
                const uint64_t index = (tag - kFirstListenerTag) / 2;
                if (listenersArmed_ && index < r_.listeners_.size())
                    acceptAll(r_.listeners_[static_cast<size_t>(index)],
                              static_cast<int>((tag - kFirstListenerTag) % 2), nowMs);
                continue;
            }
            // One read per connection and turn: a connection that sends flat out gets its
            // turn like every other, and none waits for a slow one. A connection closed since
            // the wait (its slot perhaps another's now) is passed over.
            if (Connection* c = connections_.find(tag)) {
                if (c->relp) {
                    relpEvent(*c, events[i].events, nowMs);
                } else {
                    turn(*c, nowMs);
                }
            }
        }
        handOver();
        answerTouched();
    }
    // The stop. A connection the kernel completed before it belongs to a sender who may have
    // sent on it already: it is accepted now (within the limits, as ever) rather than reset
    // with its listening socket, unless the listening socket outlives the process in the
    // manager's store (with the connections carried), where it waits for the next start. Then
    // nothing new is; the plain connections go to the store when they are carried, and each of
    // the rest gives what it had sent.
    //   connect, send "<13>x\n", SIGTERM before the loop's next accept -> "<13>x" is stored
    const int64_t stopMs = platform::monotonicMs();
    for (size_t i = 0; i < r_.listeners_.size() && r_.carryAtStop_ == 0; ++i) {
        for (int family = 0; family < 2; ++family)
            if (r_.listeners_[i].descriptor(family == 1) >= 0)
                acceptAll(r_.listeners_[i], family, stopMs);
    }
    r_.listeners_.close();
    if (r_.carryAtStop_ > 0) carryToStore();
    drainAtStop(guard);
}

StreamReceiver::StreamReceiver(IncomingList& list, const StreamSettings& settings,
                               Reporter& reporter, const platform::Clock& clock)
    : list_(list),
      settings_(settings),
      reporter_(reporter),
      clock_(clock),
      maxConnections_(settings.maxConnections ? settings.maxConnections : kDefaultMaxConnections),
      idleSeconds_(settings.idleSeconds),
      askedConnections_(settings.maxConnections),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (settings.plain) listeners_.add(StreamKind::Syslog, settings.port);
    if (settings.tls) listeners_.add(StreamKind::SyslogTls, settings.tlsPort);
    if (settings.relp)
        listeners_.add(settings.relpTls ? StreamKind::RelpTls : StreamKind::Relp,
                       settings.relpPort);
}

void StreamReceiver::setLimits(unsigned maxConnections, unsigned idleSeconds) {
    askedConnections_ = maxConnections;
    maxConnections_.store(maxConnections ? maxConnections : kDefaultMaxConnections);
    idleSeconds_.store(idleSeconds);
    settleConnectionLimit();
}

StreamReceiver::~StreamReceiver() {
    if (wake_ >= 0) ::close(wake_);
    // Adopted, but never read: run() did not come.
    for (const CarriedConnection& c : carried_)
        if (c.fd >= 0) ::close(c.fd);
}

void StreamReceiver::recheckPeers() {
    if (wake_ >= 0) eventfd_write(wake_, 1);
}

void StreamReceiver::adopt(carry::Adoption adoption) {
    counters_.carriedClosed.add(adoption.closed);
    for (CarriedConnection& c : adoption.connections) carried_.push_back(std::move(c));
}

// Every connection is a descriptor: the process's soft limit is raised as far as the hard one
// allows, and the connection limit lowered when even that is too few.
void StreamReceiver::settleConnectionLimit() {
    const uint64_t wanted = uint64_t{maxConnections_.load()} + kOtherDescriptors;
    const uint64_t files = platform::raiseOpenFilesLimit(wanted);
    if (files >= wanted) return;
    maxConnections_ = files > 2 * kOtherDescriptors
                          ? static_cast<unsigned>(files - kOtherDescriptors)
                          : static_cast<unsigned>(files / 2);
    if (askedConnections_ != 0)
        reporter_.problem("tcp: at most " + std::to_string(maxConnections_.load()) +
                          " connections at once: the process may open only " +
                          std::to_string(files) + " files");
}

bool StreamReceiver::open() {
    if (ready()) return true;
    std::string problem;
    if (!listeners_.open(settings_.ipv6, problem)) {
        reporter_.problem(problem);
        failed_.store(true, std::memory_order_release);
        return false;
    }
    settleConnectionLimit();
    ready_.store(true, std::memory_order_release);
    return true;
}

void StreamReceiver::run() {
    if (!failed() && open()) {
        Loop loop(*this);
        if (sharedGuard_) {
            loop.run(*sharedGuard_);
        } else {
            MemoryGuard guard(reporter_);
            loop.run(guard);
        }
    }
    list_.close();
}

void* streamReceiver(void* ptr) {
    platform::nameThisThread("tcp");
    platform::raiseThisThreadPriority();
    static_cast<StreamReceiver*>(ptr)->run();
    return nullptr;
}
