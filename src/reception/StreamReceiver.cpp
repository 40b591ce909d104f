#include "reception/StreamReceiver.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/Address.h"
#include "reception/PracticalSocket.h"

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
// At the stop, senders that go on flat out must not hold it for ever.
constexpr int64_t kMostStopReadingMs = 2000;
// Flow control: while the dispatcher has this many messages still to take, no connection is
// read, so a sender faster than the disk is slowed by TCP itself instead of growing the
// server's memory (about 30 MB of 200-byte messages; the dispatcher takes them all at once).
constexpr size_t kMostQueuedMessages = 128 * 1024;
// After a failed accept for want of descriptors or memory, the queue waits this long.
constexpr int64_t kAcceptPauseMs = 100;

// epoll's data word: what an event is about.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kListen4Tag = 1;
constexpr uint64_t kListen6Tag = 2;
constexpr uint64_t kFirstConnectionTag = 16;
}  // namespace

struct StreamReceiver::Connection {
    int fd = -1;  // -1: a free slot
    uint32_t generation = 0;
    SenderAddress peer{};
    int64_t lastReadMs = 0;
    Framer framer;
};

// The loop's state, alive for one run().
class StreamReceiver::Loop : private Framer::Sink {
  public:
    explicit Loop(StreamReceiver& owner) : r_(owner), buffer_(kReadBytes) {}
    ~Loop() {
        for (Connection& c : connections_)
            if (c.fd >= 0) ::close(c.fd);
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
    int64_t acceptPausedUntilMs_ = -1;
    bool listenersArmed_ = true;
    // No later than the moment the first connection falls idle (INT64_MAX: none open). Reads
    // only move those moments on, so waking at this one and looking again is enough.
    int64_t nextIdleMs_ = INT64_MAX;

    int64_t idleMs() const { return int64_t{r_.idleSeconds_.load()} * 1000; }

    void message(const char* text, size_t length) override {
        if (batch_.empty()) batch_.received = r_.clock_.now();
        batch_.add(*peer_, text, length);
        if (batch_.size() >= kMostBatchMessages) handOver();
    }
    void frameCut() override { r_.counters_.framesCut.add(); }

    void handOver() {
        if (!batch_.empty()) r_.list_.appendBatch(batch_);
    }
    bool watch(int fd, uint64_t tag, uint32_t events);
    void armListeners(bool armed);
    void acceptAll(TCPListenSocket& listener, int64_t nowMs);
    // One read; false when the connection has ended (closed here).
    bool readOnce(Connection& c, int64_t nowMs);
    void closeConnection(Connection& c, bool finish);
    // Closes the connections idle past the setting; returns when the next one falls due.
    int64_t closeIdle(int64_t nowMs);
    void drainAtStop();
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
    const std::pair<TCPListenSocket*, uint64_t> listeners[] = {{r_.listen4_.get(), kListen4Tag},
                                                               {r_.listen6_.get(), kListen6Tag}};
    for (const auto& l : listeners) {
        if (!l.first) continue;
        struct epoll_event ev {};
        ev.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.u64 = l.second;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, l.first->getDescriptor(), &ev);
    }
}

void StreamReceiver::Loop::acceptAll(TCPListenSocket& listener, int64_t nowMs) {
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
        if (open >= r_.maxConnections_) {
            ::close(fd);
            r_.counters_.refused.add();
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
        if (!watch(fd, (uint64_t{c.generation} << 32) | (kFirstConnectionTag + slot), EPOLLIN)) {
            ::close(fd);
            c.fd = -1;
            free_.push_back(slot);
            continue;
        }
        r_.counters_.connections.add();
        nextIdleMs_ = std::min(nextIdleMs_, nowMs + idleMs());
    }
}

void StreamReceiver::Loop::closeConnection(Connection& c, bool finish) {
    if (finish) {
        peer_ = &c.peer;
        c.framer.finish(*this);
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    free_.push_back(static_cast<size_t>(&c - connections_.data()));
    r_.counters_.connections.sub();
}

bool StreamReceiver::Loop::readOnce(Connection& c, int64_t nowMs) {
    const ssize_t n = ::read(c.fd, buffer_.data(), buffer_.size());
    if (n > 0) {
        c.lastReadMs = nowMs;
        peer_ = &c.peer;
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
        if (nowMs - c.lastReadMs >= idleMs()) {
            closeConnection(c, true);
        } else {
            next = std::min(next, c.lastReadMs + idleMs());
        }
    }
    return next;
}

void StreamReceiver::Loop::drainAtStop() {
    const int64_t deadline = platform::monotonicMs() + kMostStopReadingMs;
    for (Connection& c : connections_) {
        while (c.fd >= 0 && platform::monotonicMs() < deadline) {
            const ssize_t n = ::read(c.fd, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // what the kernel held is read (or the peer is gone)
            peer_ = &c.peer;
            if (!c.framer.feed(buffer_.data(), static_cast<size_t>(n), *this)) {
                closeConnection(c, false);
                break;
            }
        }
        if (c.fd >= 0) closeConnection(c, true);
    }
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
            for (Connection& c : connections_) c.lastReadMs = nowMs;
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
                    acceptAll(tag == kListen4Tag ? *r_.listen4_ : *r_.listen6_, nowMs);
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
    drainAtStop();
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
    if (handed4_ >= 0) ::close(handed4_);
    if (handed6_ >= 0) ::close(handed6_);
}

int StreamReceiver::descriptor(bool ipv6) const {
    const TCPListenSocket* socket = ipv6 ? listen6_.get() : listen4_.get();
    return socket ? socket->getDescriptor() : -1;
}

// Every connection is a descriptor: the process's soft limit is raised as far as the hard one
// allows, and the connection limit lowered when even that is too few.
void StreamReceiver::settleConnectionLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = rlim_t{maxConnections_.load()} + kOtherDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        maxConnections_ = limit.rlim_cur > 2 * kOtherDescriptors
                              ? static_cast<unsigned>(limit.rlim_cur - kOtherDescriptors)
                              : static_cast<unsigned>(limit.rlim_cur / 2);
        if (askedConnections_ != 0)
            reporter_.problem("tcp: at most " + std::to_string(maxConnections_.load()) +
                              " connections at once: the process may open only " +
                              std::to_string(limit.rlim_cur) + " files");
    }
}

bool StreamReceiver::open() {
    if (ready()) return true;
    try {
        if (handed4_ >= 0) {
            listen4_.reset(new TCPListenSocket(AdoptedDescriptor{handed4_}));
            handed4_ = -1;
        } else {
            listen4_.reset(new TCPListenSocket(false, settings_.port, kBacklog));
        }
        if (settings_.ipv6 && handed6_ >= 0) {
            listen6_.reset(new TCPListenSocket(AdoptedDescriptor{handed6_}));
            handed6_ = -1;
        } else if (settings_.ipv6) {
            listen6_.reset(new TCPListenSocket(true, settings_.port, kBacklog));
        }
    } catch (const SocketException& e) {
        listen4_.reset();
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
