#include "reception/Receiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/DatagramText.h"
#include "reception/MemoryGuard.h"
#include "reception/PracticalSocket.h"
#include "reception/RateLimiter.h"

namespace {
constexpr unsigned kBatch = 64;
// At the stop, senders that go on flat out must not hold it for ever.
constexpr int64_t kMostStopReadingMs = 2000;

// A sender's address record of either family.
union From {
    struct sockaddr any;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
};

// recvmmsg's array over one buffer of kBatch slots of ECHOMAX + 1 bytes, set up once.
struct BatchArea {
    std::vector<char> buffers = std::vector<char>(kBatch * (ECHOMAX + 1));
    std::vector<struct mmsghdr> msgs = std::vector<struct mmsghdr>(kBatch);
    std::vector<struct iovec> iov = std::vector<struct iovec>(kBatch);
    std::vector<From> from = std::vector<From>(kBatch);

    BatchArea() {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = &buffers[i * (ECHOMAX + 1)];
            iov[i].iov_len = ECHOMAX;  // a longer datagram is cut to its first ECHOMAX bytes
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
        }
    }
    // The kernel changes only these between calls.
    void rearm() {
        for (unsigned i = 0; i < kBatch; ++i) msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
};
}  // namespace

Receiver::Receiver(IncomingList& list, unsigned short port, Reporter& reporter,
                   const platform::Clock& clock, int receiveBufferBytes)
    : list_(list),
      port_(port),
      reporter_(reporter),
      clock_(clock),
      receiveBufferBytes_(receiveBufferBytes) {}

Receiver::~Receiver() {
    if (handed4_ >= 0) close(handed4_);
    if (handed6_ >= 0) close(handed6_);
}

int Receiver::descriptor(bool ipv6) const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (ipv6) return socket6_ ? socket6_->getDescriptor() : -1;
    return socket_ ? socket_->getDescriptor() : -1;
}

bool Receiver::open() {
    if (ready()) return true;
    try {
        if (handed4_ >= 0) {
            sock_.reset(new UDPSocket(AdoptedDescriptor{handed4_}));
            handed4_ = -1;
        } else {
            sock_.reset(new UDPSocket(port_, receiveBufferBytes_));
        }
        if (ipv6_ && handed6_ >= 0) {
            sock6_.reset(new UDP6Socket(AdoptedDescriptor{handed6_}));
            handed6_ = -1;
        } else if (ipv6_) {
            sock6_.reset(new UDP6Socket(port_, receiveBufferBytes_));
        }
    } catch (const SocketException& e) {
        sock_.reset();
        reporter_.problem(e.what());
        failed_.store(true, std::memory_order_release);
        settled_.raise();
        return false;
    }
    // A burst must fit the kernel's queue while the threads are busy elsewhere. A socket bound
    // here had its buffer before its bind (the first burst may come at once); one handed over
    // gets it now, as it may come from a run with another size.
    sock_->setReceiveBufferSize(receiveBufferBytes_);
    if (sock6_) sock6_->setReceiveBufferSize(receiveBufferBytes_);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = sock_.get();
        socket6_ = sock6_.get();
    }
    ready_.store(true, std::memory_order_release);
    settled_.raise();
    return true;
}

void Receiver::run() {
    if (!failed() && open()) {
        if (sharedGuard_) {
            receive(*sharedGuard_);
        } else {
            MemoryGuard guard(reporter_, &counters_);
            receive(guard);
        }
        // The last reading stays for the statistics written after the stop.
        std::lock_guard<std::mutex> lock(socketMutex_);
        lastDrops_ = dropsNow();
        socket_ = nullptr;
        socket6_ = nullptr;
        sock_.reset();
        sock6_.reset();
    }
    list_.close();
}

// The kernel's drop counts of the sockets; under socketMutex_.
uint64_t Receiver::dropsNow() const {
    uint64_t drops = 0;
    if (socket_) {
        const long d = socket_->droppedDatagrams();
        if (d >= 0) drops += static_cast<uint64_t>(d);
    }
    if (socket6_) {
        const long d = socket6_->droppedDatagrams();
        if (d >= 0) drops += static_cast<uint64_t>(d);
    }
    return drops;
}

uint64_t Receiver::socketDrops() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    return socket_ ? dropsNow() : lastDrops_;
}

void Receiver::receive(MemoryGuard& guard) {
    BatchArea area;
    MessageBatch batch;
    // The IPv4 socket, then the IPv6 one when there is one; the stop event last.
    struct Source {
        int fd;
        bool ipv6;
    } sources[2] = {{sock_->getDescriptor(), false}, {sock6_ ? sock6_->getDescriptor() : -1, true}};
    const nfds_t sourceCount = sock6_ ? 2 : 1;
    struct pollfd waitFor[3];
    for (nfds_t i = 0; i < sourceCount; ++i) waitFor[i] = {sources[i].fd, POLLIN, 0};
    waitFor[sourceCount] = {stop_.fd(), POLLIN, 0};
    int64_t stopSeenMs = -1;
    for (;;) {
        const bool stopping = stop_.raised();
        if (stopping && stopSeenMs < 0) stopSeenMs = platform::monotonicMs();
        if (!stopping && guard.mustPause(platform::monotonicMs())) {
            stop_.wait(10);
            continue;
        }
        bool got = false, full = false, failedReceive = false;
        for (nfds_t s = 0; s < sourceCount; ++s) {
            area.rearm();
            const int n =
                ::recvmmsg(sources[s].fd, area.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failedReceive = true;
            if (n <= 0) continue;
            got = true;
            full = full || static_cast<unsigned>(n) == kBatch;
            batch.received = clock_.now();
            uint64_t empty = 0, truncated = 0;
            // One turn at the rate table for the whole batch: its lock once, not per datagram.
            std::optional<RateLimiter::Turn> rates;
            if (limiter_ && limiter_->active()) rates.emplace(*limiter_, RateLimiter::nowNs());
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                const SenderAddress sender = sources[s].ipv6
                                                 ? addressOf(&area.from[i].any)
                                                 : ipv4Address(area.from[i].v4.sin_addr.s_addr);
                if (rates && !rates->admit(sender)) continue;
                const char* text = static_cast<const char*>(area.iov[i].iov_base);
                const size_t length = messageTextLength(text, area.msgs[i].msg_len);
                batch.add(sender, text, length);
                empty += length == 0;
                // The datagram was longer than the room given: the kernel cut it at ECHOMAX.
                truncated += (area.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
            }
            rates.reset();
            counters_.datagrams.add(static_cast<uint64_t>(n));
            if (empty) counters_.empty.add(empty);
            if (truncated) counters_.truncated.add(truncated);
            list_.appendBatch(batch);
            // A batch that comes back without buffers gets room for a full one at once.
            if (batch.capacityBytes() < kBatch * ECHOMAX) batch.reserve(kBatch, kBatch * ECHOMAX);
        }
        if (!got) {
            // At the stop: only what the kernel already held.
            if (stopping) break;
            if (failedReceive) {
                platform::sleepMs(1);  // a failed receive yields no message
                continue;
            }
            // Nothing queued: sleep until a datagram or the stop comes (or, while a sender is
            // limited for its rate, until the end of that may be told).
            while (poll(waitFor, sourceCount + 1, sweepRates()) < 0 && errno == EINTR) {
            }
            continue;
        }
        // A short batch means the queue ran dry: let the next datagrams gather for a moment
        // rather than waking for each of them (the socket buffer holds far more than that).
        if (!stopping && !full) {
            struct timespec pause = {0, 100 * 1000L};  // 100 us: 40 datagrams at 400,000/s
            nanosleep(&pause, nullptr);
        }
        if (stopping && platform::monotonicMs() - stopSeenMs > kMostStopReadingMs) break;
        sweepRates();
    }
}

int Receiver::sweepRates() {
    return limiter_ ? limiter_->sweepWaitMs() : -1;
}

void* receiver(void* ptr) {
    platform::nameThisThread("receiver");
    platform::raiseThisThreadPriority();
    static_cast<Receiver*>(ptr)->run();
    return nullptr;
}
