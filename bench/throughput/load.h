// The load generator: sender threads that offer datagrams over loopback, paced or flat out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "throughput/common.h"

namespace throughput {

struct LoadResult {
    std::vector<uint64_t> sentPer;  // by sender index
    uint64_t sent = 0;
    double seconds = 0;  // first to last datagram
    uint64_t sendErrors = 0;
    double senderCpuSeconds = 0;
    unsigned threads = 0;
    bool capped = false;
    std::string error;
};

// Sends from opt.senders addresses for `seconds` or `count` datagrams per sender (0: no count),
// at `rate` datagrams per second in total (0: flat out). With `tcp`, each sender is one TCP
// connection and each message an octet-counted frame ("LEN SP MSG") of the same text; with
// `tls` too, the frames go through a TLS session on each connection (the server's certificate
// is not checked: it is the benchmark's own).
LoadResult runLoad(const Options& opt, double rate, double seconds, uint64_t count,
                   bool tcp = false, bool tls = false);

}  // namespace throughput
