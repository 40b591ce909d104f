// Reading the server's files back: every line of every sender directory (or, with hosts, host
// directory), checked against what each sender sent (its sequence numbers, in order per
// directory, once each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "throughput/common.h"

namespace throughput {

struct SenderTally {
    std::vector<uint64_t> seen;  // bitmap over seq
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t duplicated = 0;
    uint64_t outOfOrder = 0;
    uint64_t malformed = 0;
    int64_t maxSeq = -1;
};

struct Tally {
    std::vector<SenderTally> senders;
    uint64_t malformed = 0;  // lines not attributable to a sender (foreign directory, partial)
    uint64_t lines = 0;
    uint64_t bytes = 0;
    unsigned files = 0;
    unsigned malformedSamples = 0;
    std::vector<std::string> notes;
};

// Reads every directory below outDir; sentPer: how many datagrams each sender sent.
Tally readOutput(const Options& opt, const std::string& outDir,
                 const std::vector<uint64_t>& sentPer);

}  // namespace throughput
