#include "kit/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "kit/logs.h"
#include "kit/server.h"

namespace testutil {

std::string loadText(unsigned s, uint64_t n, size_t bytes) {
    char head[64];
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
    const int fd = bindUdpSocket(address(s), 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    const double perSecond = rate_ / senders_;
    const auto begin = std::chrono::steady_clock::now();
    uint64_t n = sent_[s].load();
    // Started again, the numbers go on from where they stopped, at the rate from now on.
    const uint64_t first = n;
    while (!stop_) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const auto due = first + static_cast<uint64_t>(elapsed * perSecond);
        for (; n < due && !stop_; ++n) {
            const std::string text = loadText(s, n, bytes_);
            // A full send buffer (ENOBUFS, EAGAIN) sends the same message again.
            if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) != static_cast<ssize_t>(text.size())) {
                usleep(100);
                --n;
                continue;
            }
            sent_[s].store(n + 1);
        }
        usleep(1000);
    }
    close(fd);
}

std::string LoadTally::describe() const {
    return std::to_string(present) + " present, " + std::to_string(lost) + " lost, " +
           std::to_string(duplicated) + " duplicated, " + std::to_string(outOfOrder) +
           " out of order, " + std::to_string(foreign) + " foreign lines";
}

LoadTally tallyLoad(const std::string& logBytes, unsigned s, uint64_t sent) {
    LoadTally tally;
    const std::string middle =
        ";" + SteadyLoad::address(s) + ";<13>load s=" + std::to_string(s) + " n=";
    std::vector<bool> seen(sent);
    long long last = -1;
    for (const std::string& line : splitCrLf(logBytes)) {
        if (line.size() < 16 + middle.size() || line.compare(16, middle.size(), middle) != 0) {
            ++tally.foreign;
            continue;
        }
        const long long n = std::atoll(line.c_str() + 16 + middle.size());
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
        if (n < last) ++tally.outOfOrder;
        last = n;
    }
    tally.lost = sent - tally.present;
    return tally;
}

}  // namespace testutil
