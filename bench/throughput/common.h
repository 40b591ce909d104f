// What the parts of the throughput benchmark share: the limits, the options, the two targets,
// the senders' addresses and the monotonic clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/server.h"

namespace throughput {

constexpr unsigned kBatch = 64;            // datagrams per sendmmsg / recvmmsg call
constexpr size_t kEchoMax = 1024;          // the server keeps at most this many payload bytes
constexpr double kMaxSeconds = 600;        // hard cap on one run's sending time
constexpr uint64_t kMaxCount = 100000000;  // hard cap on datagrams per sender
constexpr unsigned kMaxSenders = 4096;
constexpr uint32_t kFirstSender = 0x7f000002;  // 127.0.0.2
constexpr const char* kChildFlag = "--bare-receiver-child";

// What a run measures: the bare receiver, or a server binary. With --compare (or
// --compare-config) there are two servers, the --binary one named "server" and the other
// named "compare". With --transport tcp the server takes the load over TCP ("server-tcp"):
// one connection per sender, octet-counted frames; with --transport tls over TLS
// ("server-tls"): the same frames through a TLS session per connection.
struct Target {
    enum class Kind { Bare, Server };
    Kind kind = Kind::Bare;
    std::string name = "bare";  // the column title
    std::string binary;         // the server to start (Kind::Server)
    std::string config;         // its config.xml ("": none; -p and -od win over it)
    bool tcp = false;           // the load over TCP (the server with <tcp>true</tcp>)
    bool tls = false;           // the load over TLS (the server with <tls>true</tls>)
};
inline const char* targetName(const Target& t) {
    return t.name.c_str();
}

struct Options {
    unsigned senders = 4;
    unsigned threads = 0;  // 0: min(senders, 4)
    size_t size = 200;
    double rate = 0;  // total msgs/s, 0 = flat out
    double seconds = 0;
    uint64_t count = 0;  // per sender
    uint16_t port = 15514;
    int rcvbuf = 16 << 20;  // what the server asks for
    int bareNice = 0;       // the bare receiver's priority; the server's threads ask for -10
    bool runBare = true;
    bool runServer = true;
    bool udp = true;   // --transport udp or both
    bool tcp = false;  // --transport tcp or both
    bool tls = false;  // --transport tls
    bool sweep = false;
    double sweepMin = 50000;
    double sweepMax = 1000000;
    std::string binary = testutil::binaryPath();
    std::string compare;        // a second server binary, run after the first ("" : none)
    std::string config;         // the server's config.xml ("": none)
    std::string compareConfig;  // the compare run's config.xml; alone, --binary runs again
    long fsKb = 0;              // 0: the server's default
    bool keep = false;
    bool perSender = false;
    unsigned hosts = 0;  // > 0: each text has a syslog header naming one of this many hosts
};

// A sender's datagram: "<13>bench s=S seq=" + 10 digits + " " + 'x' up to the size. With
// hosts, a syslog header names host "h" + 5 digits (hostOf): RFC 5424 from even senders,
// RFC 3164 from odd ones, as relays forward them:
//   "<13>1 2026-12-13T19:20:28Z h00042 bench - - - s=0 seq=0000000007 xxx..."
//   "<13>Dec 13 19:20:28 h00043 bench: s=1 seq=0000000007 xxx..."
struct TextLayout {
    std::string head;   // up to the seq digits; the host's digits as zeros
    size_t hostAt = 0;  // offset of the host's 5 digits (with hosts)
    size_t seqAt = 0;   // offset of the 10 digits
};
constexpr unsigned kMaxHosts = 100000;
TextLayout layoutFor(unsigned sender, unsigned hosts);
// The host of a sender's message `seq`: each sender goes round all of them.
inline unsigned hostOf(unsigned sender, uint64_t seq, unsigned hosts) {
    return static_cast<unsigned>((seq + sender) % hosts);
}
// Writes `value` as `digits` decimal digits at `at`.
void writeDigits(char* at, uint64_t value, int digits);

// Monotonic seconds.
double monoNow();
void sleepSeconds(double s);
// Set by SIGINT / SIGTERM: every loop ends early and the figures cover what ran until then.
extern std::atomic<bool> gInterrupted;
// 127.0.0.2 + index, the address of sender `index`.
std::string senderAddress(unsigned index);

}  // namespace throughput
