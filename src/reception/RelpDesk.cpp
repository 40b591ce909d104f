#include "reception/RelpDesk.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "core/Address.h"
#include "core/DatagramText.h"
#include "journal/Journal.h"

namespace {
// While a message waits for the files (the journal did not record it), the files horizon is
// looked at this often: the dispatcher publishes it about once a second. So is, while the
// connections are held, whether the dispatcher's lines still crowd its memory bound.
constexpr int64_t kFilesLookMs = 100;
// Meanwhile the dispatcher is asked this often to write every buffer: a few small writes a
// second while the journal is out of service, and answers within about this long.
constexpr int64_t kFilesAskMs = 200;
// At the stop, the answers and the serverclose hint have this long to reach the clients
// before the connections close (within the drain's time).
constexpr int64_t kMostLingerMs = 500;

constexpr size_t faultIndex(RelpFault fault) {
    return static_cast<size_t>(fault);
}
static_assert(kRelpFaults == kRelpCloseReasons,
              "a label for each fault, and one (0) for a stream cut inside a frame");
}  // namespace

RelpDesk::RelpDesk(Reader& reader, ConnectionTable& connections, int epoll,
                   const Settings& settings)
    : reader_(reader), connections_(connections), epoll_(epoll), settings_(settings) {}

void RelpDesk::opened(Connection& c) {
    // Answers are small and the client waits for them: none held back for a fuller segment
    // (Nagle) while the client's acknowledgement is delayed.
    const int on = 1;
    setsockopt(c.stream.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.relp.reset(new RelpLink());
    c.relp->watched = EPOLLIN;
    settings_.counters.relpSessions.add();
    if (held_) follow(c);
}

bool RelpDesk::feed(Connection& c, const char* data, size_t bytes, int64_t nowMs,
                    uint64_t& messages) {
    RelpLink& link = *c.relp;
    if (link.ended) return true;  // what follows close is not read
    from_ = &c;
    fed_ = &messages;
    const bool more = link.session.feed(data, bytes, *this);
    touch(c);
    if (more) return true;
    if (link.session.fault() != RelpFault::kNone) {
        breakSession(c, link.session.fault(), nowMs);
        return false;
    }
    link.ended = true;
    return true;
}

// A syslog command's message: the text a datagram of those bytes gives, answered once its
// batch is safe.
void RelpDesk::message(uint32_t txnr, const char* text, size_t length) {
    ++*fed_;
    if (batch_.empty()) batch_.received = settings_.clock.now();
    batch_.add(from_->peer, text, messageTextLength(text, length));
    inBatch_.push_back(
        {connections_.tagOf(*from_), txnr, static_cast<uint32_t>(batch_.size() - 1)});
    settings_.counters.relpMessages.add();
    if (streamBatchFull(batch_)) handOver();
}

void RelpDesk::closing(Connection& c, bool finish) {
    if (finish && c.relp->session.inFrame()) settings_.counters.relpClosed[0].add();
    settings_.counters.relpSessions.sub();
}

void RelpDesk::breakSession(Connection& c, RelpFault fault, int64_t nowMs) {
    settings_.counters.relpClosed[faultIndex(fault)].add();
    faultLines_.report(settings_.reporter, nowMs, [&] {
        return "relp: closed the session of " + addressText(c.peer) + ": " + relpFaultText(fault);
    });
    reader_.closeConnection(c, false);
}

void RelpDesk::handOver() {
    if (batch_.empty()) return;
    batch_.answered = true;
    const IncomingList::Appended appended = settings_.list.appendBatch(batch_);
    for (const InBatch& m : inBatch_) {
        Connection* c = connections_.find(m.tag);
        if (!c || !c->relp) continue;  // broken since: its client sends again what it lacks
        c->relp->waitFor(m.txnr, appended.firstId + m.index, appended.recorded);
        touch(*c);
    }
    if (!inBatch_.empty() && !appended.recorded) filesWaited_ = true;
    inBatch_.clear();
}

void RelpDesk::touch(Connection& c) {
    if (c.relp->touched) return;
    c.relp->touched = true;
    touched_.push_back(connections_.tagOf(c));
}

RelpSafety RelpDesk::safetyNow() const {
    RelpSafety safety;
    if (settings_.journal) {
        safety.syncing = settings_.journal->syncing();
        safety.durableId = settings_.journal->durableId();
    }
    safety.filesHorizon = settings_.list.filesHorizon();
    return safety;
}

bool RelpDesk::answer(Connection& c, const RelpSafety& safety) {
    RelpLink& link = *c.relp;
    settings_.counters.relpAcknowledged.add(link.settle(safety));
    link.collect();
    return flush(c);
}

void RelpDesk::answerTouched() {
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

void RelpDesk::answerAll() {
    const RelpSafety safety = safetyNow();
    lastFilesHorizon_ = safety.filesHorizon;
    bool filesWaited = false;
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp || c.relp->waiting() == 0) continue;
        if (answer(c, safety) && c.relp->waitsForFiles()) filesWaited = true;
    }
    filesWaited_ = filesWaited;
}

void RelpDesk::synced() {
    settings_.journal->synced().clear();
    answerAll();
}

bool RelpDesk::flush(Connection& c) {
    RelpLink& link = *c.relp;
    while (link.unsentBytes() > 0) {
        const long n = c.stream.write(link.unsent(), link.unsentBytes());
        if (n < 0) {
            // The client is gone: what it was not answered, it sends again.
            reader_.closeConnection(c, false);
            return false;
        }
        if (n == 0) break;
        link.consume(static_cast<size_t>(n));
    }
    if (link.unsentBytes() == 0 && link.session.over()) {
        reader_.closeConnection(c, false);
        return false;
    }
    follow(c);
    return true;
}

void RelpDesk::follow(Connection& c) {
    RelpLink& link = *c.relp;
    // Set aside for its sender's rate, or held while the lines crowd the memory bound, it is
    // not read; its answers still go (and a handshake goes on).
    const bool reading = reads(c);
    uint32_t events = 0;
    if (c.stream.wantsWrite()) {
        if (reading || c.stream.handshaking()) events = EPOLLOUT;
    } else {
        if ((reading && link.readable()) || c.stream.handshaking()) events |= EPOLLIN;
        if (link.unsentBytes() > 0) events |= EPOLLOUT;
    }
    if (events == link.watched) return;
    link.watched = events;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.u64 = connections_.tagOf(c);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.stream.fd(), &ev);
}

void RelpDesk::event(Connection& c, uint32_t events, int64_t nowMs) {
    RelpLink& link = *c.relp;
    if ((events & EPOLLOUT) && !c.stream.wantsWrite() && link.unsentBytes() > 0) {
        if (!flush(c)) return;
    }
    if (c.stream.handshaking() || (reads(c) && (c.stream.wantsWrite() || link.readable()))) {
        reader_.turn(c, nowMs);
        return;
    }
    // Not read (its answers wait, it sent close, or it is held): a peer gone meanwhile is
    // closed, else epoll would tell of its end at every wait.
    if (events & (EPOLLHUP | EPOLLERR)) reader_.closeConnection(c, true);
}

void RelpDesk::readOn(Connection& c, int64_t nowMs) {
    follow(c);
    if (reads(c) && (c.relp->readable() || c.stream.wantsWrite())) reader_.turn(c, nowMs);
}

void RelpDesk::hold(bool held, int64_t nowMs) {
    held_ = held;
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp) continue;
        if (held) {
            follow(c);
        } else {
            c.lastReadMs = nowMs;
            readOn(c, nowMs);
        }
    }
    handOver();
}

void RelpDesk::resume(Connection& c, int64_t nowMs) {
    readOn(c, nowMs);
}

int64_t RelpDesk::look(int64_t nowMs) {
    if (filesWaited_ && settings_.list.filesHorizon() != lastFilesHorizon_) answerAll();
    if (filesWaited_ && settings_.writeNow && nowMs - lastWriteAskMs_ >= kFilesAskMs) {
        lastWriteAskMs_ = nowMs;
        settings_.writeNow->store(true);
        settings_.list.poke();
    }
    return filesWaited_ || held_ ? kFilesLookMs : -1;
}

// A message stored and answered is not sent again. A message waiting for the files is not
// answered here: its client sends it again.
void RelpDesk::answerAtStop(int64_t deadline) {
    answerTouched();
    Journal* journal = settings_.journal;
    for (;;) {
        answerAll();
        // Only a sync to come may still answer one here.
        if (!journal || !safetyNow().syncing) break;
        const bool syncWaited =
            std::any_of(connections_.begin(), connections_.end(), [](const Connection& c) {
                return c.isOpen() && c.relp && c.relp->waiting() > 0 && !c.relp->waitsForFiles();
            });
        const int64_t nowMs = platform::monotonicMs();
        if (!syncWaited || nowMs >= deadline) break;
        struct pollfd p = {journal->synced().fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(50, deadline - nowMs)));
        journal->synced().clear();
    }
    for (Connection& c : connections_) {
        if (!c.isOpen() || !c.relp) continue;
        c.relp->collect();
        c.relp->closing();
        c.relp->ended = true;
        flush(c);
    }
    std::vector<char> unread(16 * 1024);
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
            const StreamRead got = c.stream.read(unread.data(), unread.size());
            if (got.over()) {
                reader_.closeConnection(c, false);
                continue;
            }
            open = true;
        }
        if (open) platform::sleepMs(2);
    }
}
