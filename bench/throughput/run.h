// One run against one target (the bare receiver or the server) under one load, and the sweep
// for the highest rate without loss.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "throughput/common.h"
#include "throughput/load.h"
#include "throughput/readback.h"

namespace throughput {

struct RunResult {
    Target target;
    bool ok = false;
    std::string error;
    double requested = 0;
    LoadResult load;
    uint64_t delivered = 0;
    bool checked = false;  // per-line figures below are known (server only)
    uint64_t missing = 0, duplicated = 0, outOfOrder = 0, malformed = 0;
    double cpuSeconds = 0;
    long maxRssKb = 0;
    uint64_t dirtiedBytes = 0;  // what the target gave the page cache to write, all files
    int64_t rcvbuf = -1;
    uint64_t socketDrops = 0;
    int64_t rcvbufErrorsDelta = -1;
    int exitStatus = -1;
    double loadBefore = -1;
    double drainSeconds = 0, stopSeconds = 0, readSeconds = 0;
    uint64_t outputBytes = 0;
    unsigned outputFiles = 0;
    Tally tally;
    std::string outDir;
    std::vector<std::string> notes;

    double lossPercent() const {
        return load.sent ? 100.0 * static_cast<double>(load.sent - std::min(delivered, load.sent)) /
                               static_cast<double>(load.sent)
                         : 0.0;
    }
    double offered() const {
        return load.seconds > 0 ? static_cast<double>(load.sent) / load.seconds : 0.0;
    }
    bool lossless() const { return ok && load.sent > 0 && delivered >= load.sent && missing == 0; }
};

// Starts the target in workRoot/run<runNo>-<name>, offers the load, stops the target and
// gathers the figures (for the server also by reading its files back).
RunResult runOnce(const Options& opt, const Target& target, double rate, double seconds,
                  uint64_t count, const std::string& workRoot, int runNo);

// The bare receiver's own main(), in the child process that runOnce starts.
int bareReceiverMain(uint16_t port, int rcvbuf, int reportFd, int nice);

struct SweepResult {
    Target target;
    double best = 0;  // highest requested rate with zero loss (0: none)
    double bestOffered = 0;
    double bestCpuUs = 0;
    double firstLossy = 0;  // lowest requested rate that lost (0: none found)
    double firstLossyPercent = 0;
    bool generatorLimited = false;
    int steps = 0;
};

SweepResult sweep(const Options& opt, const Target& target, double seconds, uint64_t count,
                  const std::string& workRoot, int& runNo,
                  const std::function<void(const RunResult&)>& onStep);

}  // namespace throughput
