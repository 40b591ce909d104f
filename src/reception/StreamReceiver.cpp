#include "reception/StreamReceiver.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/Address.h"
#include "reception/PracticalSocket.h"
#include "reception/TlsContext.h"

namespace {
constexpr int kBacklog = 1024;
constexpr unsigned kDefaultMaxConnections = 1024;
// Descriptors the rest of the process may need beside the connections: standard streams,
// the datagram sockets, the journal, the log file being written, an archive and its input,
// the events, the epoll set, the listening sockets.
constexpr unsigned kOtherDescriptors = 64;
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kEvents = 256;
// A batch is handed over at this many messages, so that a journal record stays small.
constexpr size_t kMostBatchMessages = 4096;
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
// The most a TLS record holds. A read leaves at least this much room, so the record it takes
// is taken whole and nothing decrypted waits inside the session, where epoll would not see it.
constexpr size_t kMostRecordBytes = 16 * 1024;
constexpr int kMostRecordsPerTurn = 4;

// epoll's data word: what an event is about.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kListen4Tag = 1;
constexpr uint64_t kListen6Tag = 2;
constexpr uint64_t kTlsListen4Tag = 3;
constexpr uint64_t kTlsListen6Tag = 4;
constexpr uint64_t kFirstConnectionTag = 16;
}  // namespace

struct StreamReceiver::Connection {
    int fd = -1;  // -1: a free slot
    uint32_t generation = 0;
    SenderAddress peer{};
    int64_t lastReadMs = 0;
    Framer framer;
    // TLS only: the session, the moment the handshake's time began, and its state.
    SSL* ssl = nullptr;
    int64_t acceptedMs = 0;
    bool handshaking = false;
    bool wantsWrite = false;  // watched for EPOLLOUT: the session must write before it reads
    bool failed = false;      // a fatal error: no close_notify can follow
};

// The loop's state, alive for one run().
class StreamReceiver::Loop : private Framer::Sink {
  public:
    explicit Loop(StreamReceiver& owner) : r_(owner), buffer_(kReadBytes) {}
    ~Loop() {
        for (Connection& c : connections_) {
            if (c.ssl) SSL_free(c.ssl);
            if (c.fd >= 0) ::close(c.fd);
        }
        if (epoll_ >= 0) ::close(epoll_);
    }
    void run(MemoryGuard& guard);

  private:
    StreamReceiver& r_;
    int epoll_ = -1;
    std::vector<Connection> connections_;
    std::vector<size_t> free_;  // slots of connections_ to use again
    std::vector<char> buffer_;
    MessageBatch batch_;
    const SenderAddress* peer_ = nullptr;  // of the connection being read
    bool tlsPeer_ = false;                 // that connection is a TLS one
    unsigned handshaking_ = 0;             // TLS connections in their handshake now
    // At most one line a second tells of refused TLS clients; the rest are counted in the next.
    OncePerSecond refusalLines_{1000};
    int64_t acceptPausedUntilMs_ = -1;
    bool listenersArmed_ = true;
    // No later than the moment the first connection falls idle (INT64_MAX: none open). Reads
    // only move those moments on, so waking at this one and looking again is enough.
    int64_t nextIdleMs_ = INT64_MAX;

    int64_t idleMs() const { return int64_t{r_.idleSeconds_.load()} * 1000; }

    void message(const char* text, size_t length) override {
        if (batch_.empty()) batch_.received = r_.clock_.now();
        batch_.add(*peer_, text, length);
        if (tlsPeer_) r_.counters_.tlsMessages.add();
        if (batch_.size() >= kMostBatchMessages) handOver();
    }
    void frameCut() override { r_.counters_.framesCut.add(); }

    void handOver() {
        if (!batch_.empty()) r_.list_.appendBatch(batch_);
    }
    void from(const Connection& c) {
        peer_ = &c.peer;
        tlsPeer_ = c.ssl != nullptr;
    }
    bool watch(int fd, uint64_t tag, uint32_t events);
    uint64_t tagOf(const Connection& c) const {
        return (uint64_t{c.generation} << 32) |
               (kFirstConnectionTag + static_cast<uint64_t>(&c - connections_.data()));
    }
    void armListeners(bool armed);
    void acceptAll(TCPListenSocket& listener, int64_t nowMs, bool tls);
    // One read; false when the connection has ended (closed here).
    bool readOnce(Connection& c, int64_t nowMs);
    // A TLS connection's turn: a step of its handshake, or a read of its records.
    bool readTls(Connection& c, int64_t nowMs);
    // Decrypted bytes into buffer_, up to a few records: how many. `ended`: the session is
    // over (close_notify, a reset or a broken record).
    size_t readRecords(Connection& c, bool& ended);
    void wantWrite(Connection& c, bool write);
    // A TLS client refused: counted, told (at most a line a second), closed; nothing of it is
    // stored.
    void refuse(Connection& c, TlsFailure why, const std::string& detail, int64_t nowMs);
    void tellRefusal(const SenderAddress& peer, const std::string& detail, int64_t nowMs);
    void closeConnection(Connection& c, bool finish);
    // Closes the connections idle past the setting; returns when the next one falls due.
    int64_t closeIdle(int64_t nowMs);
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
    const std::pair<TCPListenSocket*, uint64_t> listeners[] = {
        {r_.listen4_.get(), kListen4Tag},
        {r_.listen6_.get(), kListen6Tag},
        {r_.tlsListen4_.get(), kTlsListen4Tag},
        {r_.tlsListen6_.get(), kTlsListen6Tag}};
    for (const auto& l : listeners) {
        if (!l.first) continue;
        struct epoll_event ev {};
        ev.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.u64 = l.second;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, l.first->getDescriptor(), &ev);
    }
}

void StreamReceiver::Loop::acceptAll(TCPListenSocket& listener, int64_t nowMs, bool tls) {
    for (;;) {
        struct sockaddr_storage peer;
        const int fd = listener.acceptConnection(peer);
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
        size_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = connections_.size();
            connections_.emplace_back();
        }
        Connection& c = connections_[slot];
        c.fd = fd;
        ++c.generation;
        c.peer = addressOf(reinterpret_cast<const sockaddr*>(&peer));
        c.lastReadMs = nowMs;
        c.framer = Framer();
        c.ssl = tls ? r_.settings_.tls->newSession(fd) : nullptr;
        c.acceptedMs = nowMs;
        c.handshaking = tls;
        c.wantsWrite = false;
        c.failed = false;
        if ((tls && !c.ssl) || !watch(fd, tagOf(c), EPOLLIN)) {
            if (c.ssl) SSL_free(c.ssl);
            c.ssl = nullptr;
            ::close(fd);
            c.fd = -1;
            free_.push_back(slot);
            continue;
        }
        r_.counters_.connections.add();
        nextIdleMs_ = std::min(nextIdleMs_, nowMs + idleMs());
        if (tls) {
            ++handshaking_;
            r_.counters_.tlsConnections.add();
            nextIdleMs_ = std::min(nextIdleMs_, nowMs + kHandshakeMs);
        }
    }
}

void StreamReceiver::Loop::closeConnection(Connection& c, bool finish) {
    if (finish) {
        from(c);
        c.framer.finish(*this);
    }
    if (c.ssl) {
        if (!c.handshaking && !c.failed) {
            // close_notify, without waiting for the client's: what it sends after is not read.
            ERR_clear_error();
            SSL_shutdown(c.ssl);
            ERR_clear_error();
        }
        SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.handshaking) --handshaking_;
        c.handshaking = false;
        r_.counters_.tlsConnections.sub();
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    free_.push_back(static_cast<size_t>(&c - connections_.data()));
    r_.counters_.connections.sub();
}

void StreamReceiver::Loop::wantWrite(Connection& c, bool write) {
    if (c.wantsWrite == write) return;
    c.wantsWrite = write;
    struct epoll_event ev {};
    ev.events = write ? static_cast<uint32_t>(EPOLLOUT) : static_cast<uint32_t>(EPOLLIN);
    ev.data.u64 = tagOf(c);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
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
    c.failed = true;
    closeConnection(c, false);
}

size_t StreamReceiver::Loop::readRecords(Connection& c, bool& ended) {
    size_t got = 0;
    ended = false;
    // A few records a turn, as a TCP connection gets one read: a client of 1-byte records
    // takes no longer than one of full ones.
    for (int records = 0; records < kMostRecordsPerTurn && buffer_.size() - got >= kMostRecordBytes;
         ++records) {
        ERR_clear_error();
        const int n = SSL_read(c.ssl, buffer_.data() + got, static_cast<int>(buffer_.size() - got));
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            wantWrite(c, e == SSL_ERROR_WANT_WRITE);
            break;
        }
        // close_notify ends the session in order; anything else ends it for good.
        if (e != SSL_ERROR_ZERO_RETURN) c.failed = true;
        ERR_clear_error();
        ended = true;
        break;
    }
    return got;
}

bool StreamReceiver::Loop::readTls(Connection& c, int64_t nowMs) {
    if (c.handshaking) {
        ERR_clear_error();
        const int r = SSL_do_handshake(c.ssl);
        if (r != 1) {
            const int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                wantWrite(c, e == SSL_ERROR_WANT_WRITE);
                return true;
            }
            std::string detail;
            const TlsFailure why = TlsContext::classify(c.ssl, e, detail);
            refuse(c, why, detail, nowMs);
            return false;
        }
        if (!r_.settings_.tls->permitted(c.ssl)) {
            refuse(c, TlsFailure::PeerNotPermitted,
                   "its certificate names no permitted peer (tls_permitted_peer)", nowMs);
            return false;
        }
        c.handshaking = false;
        --handshaking_;
        r_.counters_.tlsHandshakes.add();
        c.lastReadMs = nowMs;
        // Records may have come right behind the handshake: read on.
    }
    bool ended = false;
    const size_t got = readRecords(c, ended);
    if (got > 0) {
        c.lastReadMs = nowMs;
        from(c);
        if (!c.framer.feed(buffer_.data(), got, *this)) {
            closeConnection(c, false);
            return false;
        }
    }
    if (ended) {
        closeConnection(c, true);
        return false;
    }
    return true;
}

bool StreamReceiver::Loop::readOnce(Connection& c, int64_t nowMs) {
    if (c.ssl) return readTls(c, nowMs);
    const ssize_t n = ::read(c.fd, buffer_.data(), buffer_.size());
    if (n > 0) {
        c.lastReadMs = nowMs;
        from(c);
        // A broken framing closes the connection; the frames before the fault are kept.
        if (c.framer.feed(buffer_.data(), static_cast<size_t>(n), *this)) return true;
        closeConnection(c, false);
        return false;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    // The peer closed its side (or reset the connection): its last frame is complete as far
    // as it will ever be.
    closeConnection(c, true);
    return false;
}

int64_t StreamReceiver::Loop::closeIdle(int64_t nowMs) {
    int64_t next = INT64_MAX;
    for (Connection& c : connections_) {
        if (c.fd < 0) continue;
        if (c.handshaking && nowMs - c.acceptedMs >= kHandshakeMs) {
            refuse(c, TlsFailure::HandshakeTimeout, "no handshake within 10 s", nowMs);
        } else if (nowMs - c.lastReadMs >= idleMs()) {
            closeConnection(c, true);
        } else {
            next = std::min(next, c.lastReadMs + idleMs());
            if (c.handshaking) next = std::min(next, c.acceptedMs + kHandshakeMs);
        }
    }
    return next;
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
        if (c.fd < 0 || !c.ssl || !c.handshaking) continue;
        readTls(c, platform::monotonicMs());
        if (c.fd >= 0 && c.handshaking) closeConnection(c, false);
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
            if (c.fd < 0) continue;
            size_t got = 0;
            bool ended = false;
            if (c.ssl) {
                got = readRecords(c, ended);
            } else {
                const ssize_t n = ::read(c.fd, buffer_.data(), buffer_.size());
                if (n < 0 && errno == EINTR) {
                    reading = true;
                    continue;
                }
                got = n > 0 ? static_cast<size_t>(n) : 0;
                ended = n == 0;
            }
            if (got > 0) {
                reading = true;
                from(c);
                if (!c.framer.feed(buffer_.data(), got, *this)) {
                    closeConnection(c, false);
                    continue;
                }
            }
            // What the kernel held is read (or the peer is gone).
            if (got == 0 || ended) closeConnection(c, true);
        }
        handOver();
    }
    for (Connection& c : connections_)
        if (c.fd >= 0) closeConnection(c, true);
    handOver();
}

void StreamReceiver::Loop::run(MemoryGuard& guard) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        r_.reporter_.problem(std::string("tcp: cannot make the event loop: ") +
                             platform::errnoCode(errno).message());
        return;
    }
    watch(r_.stop_.fd(), kStopTag, EPOLLIN);
    if (r_.listen4_) watch(r_.listen4_->getDescriptor(), kListen4Tag, EPOLLIN);
    if (r_.listen6_) watch(r_.listen6_->getDescriptor(), kListen6Tag, EPOLLIN);
    if (r_.tlsListen4_) watch(r_.tlsListen4_->getDescriptor(), kTlsListen4Tag, EPOLLIN);
    if (r_.tlsListen6_) watch(r_.tlsListen6_->getDescriptor(), kTlsListen6Tag, EPOLLIN);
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
        int64_t wait = nextIdleMs_ == INT64_MAX ? -1 : nextIdleMs_ - nowMs;
        if (!listenersArmed_) wait = wait < 0 ? kAcceptPauseMs : std::min(wait, kAcceptPauseMs);
        const int n = epoll_wait(epoll_, events, kEvents,
                                 static_cast<int>(std::min<int64_t>(wait, 60 * 1000)));
        if (n < 0 && errno != EINTR) break;
        nowMs = platform::monotonicMs();
        // Asked again after the sleep, before anything is read (as the datagram receiver does):
        // the events come back at the next wait.
        if (n > 0 && (guard.mustPause(nowMs) || r_.list_.size() >= kMostQueuedMessages)) continue;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) continue;  // seen at the top of the loop
            if (tag == kListen4Tag || tag == kListen6Tag) {
                if (listenersArmed_)
                    acceptAll(tag == kListen4Tag ? *r_.listen4_ : *r_.listen6_, nowMs, false);
                continue;
            }
            if (tag == kTlsListen4Tag || tag == kTlsListen6Tag) {
                if (listenersArmed_)
                    acceptAll(tag == kTlsListen4Tag ? *r_.tlsListen4_ : *r_.tlsListen6_, nowMs,
                              true);
                continue;
            }
            const size_t slot = static_cast<size_t>(tag & 0xffffffffu) - kFirstConnectionTag;
            Connection& c = connections_[slot];
            if (c.fd < 0 || c.generation != static_cast<uint32_t>(tag >> 32)) continue;
            // One read per connection and turn: a connection that sends flat out gets its
            // turn like every other, and none waits for a slow one.
            readOnce(c, nowMs);
        }
        handOver();
    }
    // The stop: nothing new is accepted; each connection gives what it had sent.
    r_.listen4_.reset();
    r_.listen6_.reset();
    r_.tlsListen4_.reset();
    r_.tlsListen6_.reset();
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
      askedConnections_(settings.maxConnections) {}

void StreamReceiver::setLimits(unsigned maxConnections, unsigned idleSeconds) {
    askedConnections_ = maxConnections;
    maxConnections_.store(maxConnections ? maxConnections : kDefaultMaxConnections);
    idleSeconds_.store(idleSeconds);
    settleConnectionLimit();
}

StreamReceiver::~StreamReceiver() {
    for (int fd : {handed4_, handed6_, tlsHanded4_, tlsHanded6_})
        if (fd >= 0) ::close(fd);
}

int StreamReceiver::descriptor(bool ipv6) const {
    const TCPListenSocket* socket = ipv6 ? listen6_.get() : listen4_.get();
    return socket ? socket->getDescriptor() : -1;
}

int StreamReceiver::tlsDescriptor(bool ipv6) const {
    const TCPListenSocket* socket = ipv6 ? tlsListen6_.get() : tlsListen4_.get();
    return socket ? socket->getDescriptor() : -1;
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

// Every stream listener comes from here: all local IPv4 addresses, and IPv6 alone beside them.
// A socket a service manager hands over would be taken here instead of bound.
// A socket handed over by the service manager (>= 0) is taken as it is; the rest are bound.
void StreamReceiver::bindListeners(unsigned short port, int& handed4, int& handed6,
                                   std::unique_ptr<TCPListenSocket>& v4,
                                   std::unique_ptr<TCPListenSocket>& v6) {
    if (handed4 >= 0) {
        v4.reset(new TCPListenSocket(AdoptedDescriptor{handed4}));
        handed4 = -1;
    } else {
        v4.reset(new TCPListenSocket(false, port, kBacklog));
    }
    if (settings_.ipv6 && handed6 >= 0) {
        v6.reset(new TCPListenSocket(AdoptedDescriptor{handed6}));
        handed6 = -1;
    } else if (settings_.ipv6) {
        v6.reset(new TCPListenSocket(true, port, kBacklog));
    }
}

bool StreamReceiver::open() {
    if (ready()) return true;
    try {
        if (settings_.plain) bindListeners(settings_.port, handed4_, handed6_, listen4_, listen6_);
        if (settings_.tls)
            bindListeners(settings_.tlsPort, tlsHanded4_, tlsHanded6_, tlsListen4_, tlsListen6_);
    } catch (const SocketException& e) {
        listen4_.reset();
        listen6_.reset();
        tlsListen4_.reset();
        tlsListen6_.reset();
        reporter_.problem(e.what());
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
