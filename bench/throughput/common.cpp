#include "throughput/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>

namespace throughput {

double monoNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepSeconds(double s) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<bool> gInterrupted{false};

std::string senderAddress(unsigned index) {
    in_addr a{};
    a.s_addr = htonl(kFirstSender + index);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace throughput
