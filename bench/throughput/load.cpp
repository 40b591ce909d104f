#include "throughput/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "kit/server.h"

namespace throughput {

namespace {

struct SenderPlan {
    std::vector<unsigned> senders;  // indices this thread sends for, round robin by batch
};

struct ThreadReport {
    std::vector<uint64_t> sent;  // per sender of the plan
    double lastSend = 0;         // monotonic time of the last datagram
    uint64_t sendErrors = 0;
    double cpuSeconds = 0;
    std::string error;
};

// Sends from the given sockets (one per sender of the plan). rate: this thread's msgs/s, 0 =
// flat out; stops at `seconds` of sending or `count` per sender, whichever comes first.
// Over TCP: the n messages of the batch as octet-counted frames, in one write. A short write
// goes on where it stopped (the server's flow control).
bool writeFrames(int fd, SSL* tls, iovec* iov, unsigned n, std::string& out) {
    out.clear();
    for (unsigned i = 0; i < n; ++i) {
        out += std::to_string(iov[i].iov_len);
        out += ' ';
        out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    if (tls) return SSL_write(tls, out.data(), static_cast<int>(out.size())) > 0;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = write(fd, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void senderThread(const Options& opt, const SenderPlan& plan, const std::vector<int>& fds,
                  const std::vector<SSL*>& sessions, double rate, double seconds, uint64_t count,
                  bool tcp, const std::atomic<bool>& go, double start, ThreadReport& rep) {
    std::string frames;
    const size_t m = plan.senders.size();
    rep.sent.assign(m, 0);
    std::vector<TextLayout> layouts;
    for (unsigned s : plan.senders) layouts.push_back(layoutFor(s, opt.hosts));

    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(opt.size, 'x'));
    std::vector<size_t> bufOwner(kBatch, SIZE_MAX);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), opt.size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Small bursts: about 200 µs of this thread's share at the paced rate.
    unsigned burst = kBatch;
    if (rate > 0) burst = static_cast<unsigned>(std::clamp(std::lround(rate * 200e-6), 1L, 64L));

    prctl(PR_SET_TIMERSLACK, 1000UL);  // 1 µs, so that a wake-up is not 50 µs late
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();

    uint64_t total = 0;
    size_t next = 0;  // round robin over the plan's senders
    size_t finished = 0;
    std::vector<bool> done(m, false);
    timespec cpu0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    for (;;) {
        if (gInterrupted.load(std::memory_order_relaxed)) break;
        double now = monoNow();
        double elapsed = now - start;
        if (elapsed >= seconds || finished == m) break;
        unsigned n = kBatch;
        if (rate > 0) {
            auto due = static_cast<uint64_t>(elapsed * rate);
            if (total >= due) {
                double wake = start + static_cast<double>(total + burst) / rate;
                timespec ts{};
                ts.tv_sec = static_cast<time_t>(wake);
                ts.tv_nsec = static_cast<long>((wake - static_cast<double>(ts.tv_sec)) * 1e9);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                continue;
            }
            n = static_cast<unsigned>(std::min<uint64_t>(due - total, kBatch));
        }
        while (done[next]) next = (next + 1) % m;
        const size_t j = next;
        next = (next + 1) % m;
        if (count > 0) n = static_cast<unsigned>(std::min<uint64_t>(n, count - rep.sent[j]));
        const TextLayout& lay = layouts[j];
        for (unsigned i = 0; i < n; ++i) {
            char* b = bufs[i].data();
            if (bufOwner[i] != j) {
                // Heads differ in length ("s=8" / "s=992"): rewrite the padding too.
                memcpy(b, lay.head.data(), lay.head.size());
                b[lay.seqAt + 10] = ' ';
                memset(b + lay.seqAt + 11, 'x', opt.size - lay.seqAt - 11);
                bufOwner[i] = j;
            }
            const uint64_t seq = rep.sent[j] + i;
            writeDigits(b + lay.seqAt, seq, 10);
            if (opt.hosts > 0)
                writeDigits(b + lay.hostAt, hostOf(plan.senders[j], seq, opt.hosts), 5);
        }
        unsigned off = 0;
        if (tcp) {
            if (writeFrames(fds[j], sessions.empty() ? nullptr : sessions[j], iov, n, frames)) {
                off = n;
            } else {
                rep.error = std::string("write: ") + strerror(errno);
            }
        }
        while (off < n && rep.error.empty()) {
            int r = sendmmsg(fds[j], msgs + off, n - off, 0);
            if (r > 0) {
                off += static_cast<unsigned>(r);
                continue;
            }
            if (errno == EINTR) continue;
            ++rep.sendErrors;
            // A refused port (the target died) or a full queue: the datagram was not sent.
            if (errno == ECONNREFUSED || errno == ENOBUFS || errno == EAGAIN) {
                if (rep.sendErrors > 100000) {
                    rep.error = std::string("sendmmsg keeps failing: ") + strerror(errno);
                    break;
                }
                continue;
            }
            rep.error = std::string("sendmmsg: ") + strerror(errno);
            break;
        }
        // Only the datagrams that went out count, and the seq numbers stay dense.
        rep.sent[j] += off;
        total += off;
        if (count > 0 && rep.sent[j] >= count) {
            done[j] = true;
            ++finished;
        }
        if (!rep.error.empty()) break;
    }
    rep.lastSend = monoNow();
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    rep.cpuSeconds = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                     static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
}

}  // namespace

LoadResult runLoad(const Options& opt, double rate, double seconds, uint64_t count, bool tcp,
                   bool tls) {
    LoadResult res;
    const unsigned threads =
        opt.threads ? std::min(opt.threads, opt.senders) : std::min(opt.senders, 4u);
    res.threads = threads;
    std::vector<SenderPlan> plans(threads);
    for (unsigned s = 0; s < opt.senders; ++s) plans[s % threads].senders.push_back(s);

    std::vector<std::vector<int>> fds(threads);
    std::vector<std::vector<SSL*>> sessions(threads);
    SSL_CTX* client = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (tls && !client) res.error = "cannot make a TLS context";
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(opt.port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (unsigned t = 0; t < threads && res.error.empty(); ++t) {
        for (unsigned s : plans[t].senders) {
            int fd = -1;
            if (tcp) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, senderAddress(s).c_str(), &from.sin_addr);
                if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                    close(fd);
                    fd = -1;
                }
            } else {
                fd = testutil::bindUdpSocket(senderAddress(s), 0);
            }
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
                res.error = "sender socket for " + senderAddress(s) + ": " + strerror(errno);
                if (fd >= 0) close(fd);
                break;
            }
            fds[t].push_back(fd);
            if (!tls) continue;
            SSL* session = SSL_new(client);
            if (!session || SSL_set_fd(session, fd) != 1 || SSL_connect(session) != 1) {
                res.error = "TLS handshake for " + senderAddress(s) + " failed";
                if (session) SSL_free(session);
                break;
            }
            sessions[t].push_back(session);
        }
    }
    if (res.error.empty()) {
        std::vector<ThreadReport> reps(threads);
        std::vector<std::thread> pool;
        std::atomic<bool> go{false};
        const double start = monoNow() + 0.05;  // all threads ready by then
        for (unsigned t = 0; t < threads; ++t) {
            double share = rate * static_cast<double>(plans[t].senders.size()) /
                           static_cast<double>(opt.senders);
            pool.emplace_back(senderThread, std::cref(opt), std::cref(plans[t]), std::cref(fds[t]),
                              std::cref(sessions[t]), share, seconds, count, tcp, std::cref(go),
                              start, std::ref(reps[t]));
        }
        while (monoNow() < start) std::this_thread::yield();
        go.store(true, std::memory_order_release);
        for (auto& th : pool) th.join();
        res.sentPer.assign(opt.senders, 0);
        double last = start;
        for (unsigned t = 0; t < threads; ++t) {
            for (size_t k = 0; k < plans[t].senders.size(); ++k)
                res.sentPer[plans[t].senders[k]] = reps[t].sent[k];
            last = std::max(last, reps[t].lastSend);
            res.sendErrors += reps[t].sendErrors;
            res.senderCpuSeconds += reps[t].cpuSeconds;
            if (res.error.empty() && !reps[t].error.empty()) res.error = reps[t].error;
        }
        for (uint64_t v : res.sentPer) res.sent += v;
        res.seconds = last - start;
        for (uint64_t v : res.sentPer) res.capped = res.capped || (count > 0 && v < count);
    }
    // close_notify, then the server's: a client that closed with the server's session
    // tickets unread would reset the connection and lose what it had still to send.
    for (size_t t = 0; t < sessions.size(); ++t)
        for (size_t k = 0; k < sessions[t].size(); ++k) {
            timeval bound{30, 0};
            setsockopt(fds[t][k], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            SSL_shutdown(sessions[t][k]);
            char rest[256];
            while (SSL_read(sessions[t][k], rest, sizeof rest) > 0) {
            }
            SSL_free(sessions[t][k]);
        }
    if (client) SSL_CTX_free(client);
    for (auto& v : fds)
        for (int fd : v) close(fd);
    return res;
}

}  // namespace throughput
