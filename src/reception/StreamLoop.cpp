#include "reception/StreamLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/Address.h"
#include "journal/Journal.h"
#include "reception/PracticalSocket.h"
#include "reception/RateLimiter.h"
#include "reception/TlsContext.h"

namespace {
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kEvents = 256;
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

}  // namespace

StreamReceiver::Loop::Loop(StreamReceiver& owner)
    : r_(owner),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      epollError_(epoll_ < 0 ? errno : 0),
      relp_(*this, connections_, epoll_,
            {owner.list_, owner.journal_, owner.counters_, owner.reporter_, owner.clock_,
             owner.writeNow_}),
      buffer_(kReadBytes) {}

StreamReceiver::Loop::~Loop() {
    if (epoll_ >= 0) ::close(epoll_);
}

void StreamReceiver::Loop::message(const char* text, size_t length) {
    ++delivered_;
    if (batch_.empty()) batch_.received = r_.clock_.now();
    batch_.add(*peer_, text, length);
    if (tlsPeer_) r_.counters_.tlsMessages.add();
    if (streamBatchFull(batch_)) handOver();
}

void StreamReceiver::Loop::follow(Connection& c) {
    if (c.relp) {
        relp_.follow(c);
    } else if (c.watchingWrite != c.stream.wantsWrite()) {
        rewatch(c);
    }
}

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
        if (listener.relp()) relp_.opened(c);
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
        relp_.closing(c, finish);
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
    refusalLines_.report(r_.reporter_, nowMs,
                         [&] { return "tls: refused " + addressText(peer) + ": " + detail; });
}

void StreamReceiver::Loop::refuse(Connection& c, TlsFailure why, const std::string& detail,
                                  int64_t nowMs) {
    r_.counters_.tlsFailures[static_cast<unsigned>(why)].add();
    tellRefusal(c.peer, detail, nowMs);
    closeConnection(c, false);
}

bool StreamReceiver::Loop::deliver(Connection& c, size_t bytes, int64_t nowMs) {
    if (c.relp) return relp_.feed(c, buffer_.data(), bytes, nowMs, delivered_);
    from(c);
    if (c.framer.feed(buffer_.data(), bytes, *this)) return true;
    closeConnection(c, false);
    return false;
}

void StreamReceiver::Loop::handOver() {
    if (!batch_.empty()) r_.list_.appendBatch(batch_);
    relp_.handOver();
}

void StreamReceiver::Loop::holdRelp(int64_t nowMs) {
    relp_.hold(!relp_.held(), nowMs);
    // Held is not idle.
    if (!relp_.held()) nextIdleMs_ = std::min(nextIdleMs_, nowMs + idleMs());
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
        relp_.follow(c);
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
                relp_.resume(*c, nowMs);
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
        if (!c.isOpen() || c.notBeforeNs != 0 || (c.relp && relp_.held())) continue;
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
    r_.wake_.clear();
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
    relp_.answerAtStop(platform::monotonicMs() + kMostDrainMs);
    for (Connection& c : connections_)
        if (c.isOpen()) closeConnection(c, true);
    handOver();
}

void StreamReceiver::Loop::run(MemoryGuard& guard) {
    if (epoll_ < 0) {
        r_.reporter_.problem(std::string("tcp: cannot make the event loop: ") +
                             platform::errnoCode(epollError_).message());
        return;
    }
    watch(r_.stop_.fd(), kStopTag, EPOLLIN);
    if (r_.journal_ && r_.journal_->syncing())
        watch(r_.journal_->synced().fd(), kSyncedTag, EPOLLIN);
    if (r_.wake_.fd() >= 0) watch(r_.wake_.fd(), kWakeTag, EPOLLIN);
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
        if (r_.list_.crowded() != relp_.held()) holdRelp(nowMs);
        const int64_t relpLook = relp_.look(nowMs);
        int64_t wait = nextIdleMs_ == INT64_MAX ? -1 : nextIdleMs_ - nowMs;
        if (!listenersArmed_) wait = wait < 0 ? kAcceptPauseMs : std::min(wait, kAcceptPauseMs);
        const auto sooner = [&wait](int64_t ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
        const int resume = resumeDue(nowMs);
        if (resume >= 0) sooner(resume);
        // The end of a sender's time over its rate is told even when it has gone quiet.
        if (const int sweep = r_.limiter_ ? r_.limiter_->sweepWaitMs() : -1; sweep >= 0)
            sooner(sweep);
        if (relpLook >= 0) sooner(relpLook);
        const int n = epoll_wait(epoll_, events, kEvents,
                                 static_cast<int>(std::min<int64_t>(wait, 60 * 1000)));
        if (n < 0 && errno != EINTR) break;
        nowMs = platform::monotonicMs();
        // Asked again after the sleep, before anything is read (as the datagram receiver does):
        // the events come back at the next wait.
        if (n > 0 && (guard.mustPause(nowMs) || r_.list_.size() >= kMostQueuedMessages)) continue;
        if (r_.list_.crowded() != relp_.held()) holdRelp(nowMs);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) continue;  // seen at the top of the loop
            if (tag == kSyncedTag) {
                relp_.synced();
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
                    relp_.event(*c, events[i].events, nowMs);
                } else {
                    turn(*c, nowMs);
                }
            }
        }
        handOver();
        relp_.answerTouched();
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
