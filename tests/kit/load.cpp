/*
 * Sends numbered syslog messages at a set rate, over UDP with SteadyLoad and over TCP with
 * StreamLoad, each sender from its own loopback address, and tallies a log's lines against what
 * was sent. Every sender thread paces itself with steady_clock, reads the shared stop_ flag and
 * writes only its own sent_ slot, so sent() can be polled while it runs. stop() joins the threads,
 * and a later start() continues the numbering. tallyLoad expects each line to be a 16-byte stamp,
 * then ";address;", then the text.
 */
#include "kit/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kit/logs.h"
#include "kit/server.h"

namespace testutil {

std::string loadText(unsigned s, uint64_t n, size_t bytes) {
    char head[64];
    // "%09llu" pads n to nine digits, so every head of one sender has the same length. For s=0,
    // n=42 the head "<13>load s=0 n=000000042 " is 25 bytes; with bytes=120 the filler adds 95
    // letters, starting at 'z' because 25 % 26 is 25.
    std::snprintf(head, sizeof head, "<13>load s=%u n=%09llu ", s,
                  static_cast<unsigned long long>(n));
    std::string text = head;
    while (text.size() < bytes) text += static_cast<char>('a' + text.size() % 26);
    return text;
}

SteadyLoad::SteadyLoad(unsigned short port, unsigned senders, double rate, size_t bytes)
    : port_(port), senders_(senders), rate_(rate), bytes_(bytes), sent_(senders) {}

SteadyLoad::~SteadyLoad() {
    stop();
}

std::string SteadyLoad::address(unsigned s) {
    return "127.0.0." + std::to_string(2 + s);
}

void SteadyLoad::start() {
    stop_ = false;
    for (unsigned s = 0; s < senders_; ++s) threads_.emplace_back(&SteadyLoad::run, this, s);
}

void SteadyLoad::stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

uint64_t SteadyLoad::sentInAll() const {
    uint64_t all = 0;
    for (unsigned s = 0; s < senders_; ++s) all += sent(s);
    return all;
}

void SteadyLoad::run(unsigned s) {
    // Port 0 lets the kernel choose the source port, so the server tells senders apart by address
    // alone. If the bind fails, the thread ends without sending anything.
    const int fd = bindUdpSocket(address(s), 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    // For example, 1000 a second over 4 senders gives 250 a second each.
    const double perSecond = rate_ / senders_;
    const auto begin = std::chrono::steady_clock::now();
    uint64_t n = sent_[s].load();
    // Started again, the numbers go on from where they stopped, at the rate from now on.
    const uint64_t first = n;
    while (!stop_) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // For example, with first=500 and 0.2 s elapsed at 250 a second, due is 550, so messages
        // 500 to 549 go out in this slice before the 1 ms sleep.
        const auto due = first + static_cast<uint64_t>(elapsed * perSecond);
        for (; n < due && !stop_; ++n) {
            const std::string text = loadText(s, n, bytes_);
            // A full send buffer (ENOBUFS, EAGAIN) sends the same message again.
            if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) != static_cast<ssize_t>(text.size())) {
                usleep(100);
                // Undoing the loop's ++n keeps the same number, so the same message is retried
                // after 100 µs.
                --n;
                continue;
            }
            // The count only moves past a message once it has been sent in full, so sent() never
            // counts a failed send.
            sent_[s].store(n + 1);
        }
        usleep(1000);
    }
    close(fd);
}

StreamLoad::StreamLoad(unsigned short port, unsigned senders, double rate, Framing framing,
                       size_t bytes, unsigned firstSender)
    : port_(port),
      senders_(senders),
      rate_(rate),
      framing_(framing),
      bytes_(bytes),
      first_(firstSender),
      sent_(senders),
      ports_(senders),
      fds_(senders, -1) {}

StreamLoad::~StreamLoad() {
    stop();
    // stop() joins the threads before their descriptors are closed, so no thread is still using
    // one.
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

uint64_t StreamLoad::sentInAll() const {
    uint64_t all = 0;
    for (unsigned i = 0; i < senders_; ++i) all += sent(i);
    return all;
}

std::string StreamLoad::error() const {
    // mutex_ guards error_, which start() writes and other threads may read.
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

int StreamLoad::connect(unsigned i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = AF_INET;
    // The socket is bound to the sender's own loopback address with port 0 before it connects, so
    // the server sees that address.
    inet_pton(AF_INET, SteadyLoad::address(first_ + i).c_str(), &from.sin_addr);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    // A write the server does not take within a second returns, so that stop() is heard.
    timeval second{1, 0};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // Any failing step closes the socket and returns -1, leaving errno as the failing call set
        // it for start()'s message.
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t length = sizeof from;
    getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    // The port the kernel chose is published for localPort().
    ports_[i] = ntohs(from.sin_port);
    return fd;
}

bool StreamLoad::start() {
    stop_ = false;
    for (unsigned i = 0; i < senders_; ++i) {
        // Only senders that are not already connected get a new connection. On the first failure
        // the method returns before any thread starts; connections already made stay open for a
        // later start() or the destructor.
        if (fds_[i] < 0) fds_[i] = connect(i);
        if (fds_[i] < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "cannot connect from " + SteadyLoad::address(first_ + i) + ": " +
                     std::strerror(errno);
            return false;
        }
    }
    for (unsigned i = 0; i < senders_; ++i) threads_.emplace_back(&StreamLoad::run, this, i);
    return true;
}

void StreamLoad::stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void StreamLoad::run(unsigned i) {
    const unsigned s = first_ + i;
    // For example, with Both, sender 4 sends octet-counted frames and sender 5 LF-ended ones.
    const bool counted =
        framing_ == Framing::OctetCounted || (framing_ == Framing::Both && s % 2 == 0);
    const double perSecond = rate_ / senders_;
    const auto begin = std::chrono::steady_clock::now();
    const uint64_t before = sent_[i].load();
    std::string frames;
    while (!stop_) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const uint64_t due = before + static_cast<uint64_t>(elapsed * perSecond);
        const uint64_t from = sent_[i].load();
        if (due <= from) {
            usleep(1000);
            continue;
        }
        frames.clear();
        for (uint64_t n = from; n < due; ++n) {
            const std::string text = loadText(s, n, bytes_);
            // With 120-byte texts, an octet-counted frame is "120 " followed by the text.
            if (counted) frames += std::to_string(text.size()) + " ";
            frames += text;
            if (!counted) frames += '\n';
        }
        size_t done = 0;
        while (done < frames.size()) {
            const ssize_t w =
                send(fds_[i], frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A timeout (SO_SNDTIMEO) gives EAGAIN and the rest is tried again. If stopping,
                // the method returns without advancing sent_, although part of the batch may
                // already have reached the server.
                if (stop_) return;  // the server reads nothing more: the write stays unfinished
                continue;
            }
            // The server closed the connection: a new one, and this write again on it.
            close(fds_[i]);
            fds_[i] = -1;
            ++reconnects_;
            while (!stop_ && (fds_[i] = connect(i)) < 0) usleep(10000);
            if (fds_[i] < 0) return;
            // The whole batch is sent again on the new connection, so whatever the server had
            // already read arrives twice.
            done = 0;
        }
        // sent_ moves to due only after the whole batch is written.
        sent_[i] = due;
    }
}

std::string LoadTally::describe() const {
    return std::to_string(present) + " present, " + std::to_string(lost) + " lost, " +
           std::to_string(duplicated) + " duplicated, " + std::to_string(outOfOrder) +
           " out of order, " + std::to_string(foreign) + " foreign lines";
}

LoadTally tallyLoad(const std::string& logBytes, unsigned s, uint64_t sent,
                    const std::string& address) {
    LoadTally tally;
    const std::string middle = ";" + (address.empty() ? SteadyLoad::address(s) : address) +
                               ";<13>load s=" + std::to_string(s) + " n=";
    // seen has one flag per sent number. atoll stops at the first non-digit, so "000000042 z…"
    // reads as 42.
    std::vector<bool> seen(sent);
    long long last = -1;
    for (const std::string& line : splitCrLf(logBytes)) {
        if (line.size() < 16 + middle.size() || line.compare(16, middle.size(), middle) != 0) {
            ++tally.foreign;
            continue;
        }
        const long long n = std::atoll(line.c_str() + 16 + middle.size());
        // A number at or beyond sent cannot be matched to a counted message, so it is counted as
        // foreign.
        if (n < 0 || static_cast<uint64_t>(n) >= sent) {
            ++tally.foreign;
            continue;
        }
        if (seen[static_cast<size_t>(n)]) {
            ++tally.duplicated;
        } else {
            seen[static_cast<size_t>(n)] = true;
            ++tally.present;
        }
        // Each line whose number is below the previous line's counts once. For example, the
        // numbers 0,1,2,1,2,3 give 2 duplicated and 1 out of order.
        if (n < last) ++tally.outOfOrder;
        last = n;
    }
    // present counts only distinct in-range numbers, so it never exceeds sent and this subtraction
    // cannot wrap.
    tally.lost = sent - tally.present;
    return tally;
}

}  // namespace testutil
