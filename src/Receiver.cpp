#include "Receiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "DatagramText.h"
#include "MemoryGuard.h"
#include "PracticalSocket.h"

namespace {
constexpr unsigned kBatch = 64;
// At the stop, senders that go on flat out must not hold it for ever.
constexpr int64_t kMostStopReadingMs = 2000;

// recvmmsg's array over one buffer of kBatch slots of ECHOMAX + 1 bytes, set up once.
struct BatchArea {
    std::vector<char> buffers = std::vector<char>(kBatch * (ECHOMAX + 1));
    std::vector<struct mmsghdr> msgs = std::vector<struct mmsghdr>(kBatch);
    std::vector<struct iovec> iov = std::vector<struct iovec>(kBatch);
    std::vector<struct sockaddr_in> from = std::vector<struct sockaddr_in>(kBatch);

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

Receiver::~Receiver() = default;

void Receiver::run() {
    std::unique_ptr<UDPSocket> sock;
    try {
        sock.reset(new UDPSocket(port_));
    } catch (const SocketException& e) {
        reporter_.problem(e.what());
        failed_.store(true, std::memory_order_release);
        settled_.raise();
        list_.close();
        return;
    }
    // A burst must fit the kernel's queue while the threads are busy elsewhere.
    sock->setReceiveBufferSize(receiveBufferBytes_);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = sock.get();
    }
    ready_.store(true, std::memory_order_release);
    settled_.raise();
    receive(*sock);
    {
        // The last reading stays for the statistics written after the stop.
        std::lock_guard<std::mutex> lock(socketMutex_);
        const long drops = sock->droppedDatagrams();
        if (drops >= 0) lastDrops_ = static_cast<uint64_t>(drops);
        socket_ = nullptr;
        sock.reset();
    }
    list_.close();
}

uint64_t Receiver::socketDrops() const {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_) {
        const long drops = socket_->droppedDatagrams();
        if (drops >= 0) return static_cast<uint64_t>(drops);
    }
    return lastDrops_;
}

void Receiver::receive(UDPSocket& sock) {
    BatchArea area;
    MemoryGuard guard(reporter_, &counters_);
    MessageBatch batch;
    struct pollfd waitFor[2] = {{sock.getDescriptor(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int64_t stopSeenMs = -1;
    for (;;) {
        const bool stopping = stop_.raised();
        if (stopping && stopSeenMs < 0) stopSeenMs = platform::monotonicMs();
        if (!stopping && guard.mustPause(platform::monotonicMs())) {
            stop_.wait(10);
            continue;
        }
        area.rearm();
        const int n = sock.recvBatch(area.msgs.data(), kBatch, MSG_DONTWAIT);
        if (n <= 0) {
            // At the stop: only what the kernel already held.
            if (stopping) break;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                platform::sleepMs(1);  // a failed receive yields no message
                continue;
            }
            // Nothing queued: sleep until a datagram or the stop comes.
            while (poll(waitFor, 2, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        batch.received = clock_.now();
        uint64_t empty = 0, truncated = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            const char* text = static_cast<const char*>(area.iov[i].iov_base);
            const size_t length = messageTextLength(text, area.msgs[i].msg_len);
            batch.add(area.from[i].sin_addr.s_addr, text, length);
            empty += length == 0;
            // The datagram was longer than the room given: the kernel cut it at ECHOMAX.
            truncated += (area.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        }
        counters_.datagrams.add(static_cast<uint64_t>(n));
        if (empty) counters_.empty.add(empty);
        if (truncated) counters_.truncated.add(truncated);
        list_.appendBatch(batch);
        // A short batch means the queue ran dry: let the next datagrams gather for a moment
        // rather than waking for each of them (the socket buffer holds far more than that).
        if (!stopping && static_cast<unsigned>(n) < kBatch) {
            struct timespec pause = {0, 100 * 1000L};  // 100 us: 40 datagrams at 400,000/s
            nanosleep(&pause, nullptr);
        }
        // A batch that comes back without buffers gets room for a full one at once.
        if (batch.capacityBytes() < kBatch * ECHOMAX) batch.reserve(kBatch, kBatch * ECHOMAX);
        if (stopping && platform::monotonicMs() - stopSeenMs > kMostStopReadingMs) break;
    }
}

void* receiver(void* ptr) {
    platform::nameThisThread("receiver");
    platform::raiseThisThreadPriority();
    static_cast<Receiver*>(ptr)->run();
    return nullptr;
}
