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

TextLayout layoutFor(unsigned sender, unsigned hosts) {
    TextLayout t;
    if (hosts > 0) {
        const bool rfc5424 = sender % 2 == 0;
        t.head = rfc5424 ? "<13>1 2026-12-13T19:20:28Z h" : "<13>Dec 13 19:20:28 h";
        t.hostAt = t.head.size();
        t.head += "00000";
        t.head += rfc5424 ? " bench - - - " : " bench: ";
    } else {
        t.head = "<13>bench ";
    }
    t.head += "s=" + std::to_string(sender) + " seq=";
    t.seqAt = t.head.size();
    return t;
}

void writeDigits(char* at, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace throughput
