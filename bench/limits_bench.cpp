// What the limits cost a message when they are set and not reached, beside the same work
// without them: a recvmmsg batch of 64 datagrams from 4 senders through the rate table
// (rate/off: the one load that asks whether a rate is given; rate/on: the batch's turn and a
// bucket per datagram), and batches of 4096 messages of 200 bytes from 4 senders through the
// dispatcher (day/off; day/on: every directory with a day limit of 1 TiB). A small cut size
// keeps the buffers cycling through the same memory, as dispatch_bench does.
//   build/bench/limits_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/Limits.h"
#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "flow/Dispatcher.h"
#include "gbench.h"
#include "kit/files.h"
#include "reception/RateLimiter.h"

namespace {

const std::string kText =
    "<13>Dec  9 18:27:05 router kernel: eth0: link up, 1000 Mbps full duplex, flow control "
    "rx/tx, port 12 vlan 100 seq 0000000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

SenderAddress sender(long i) {
    return ipv4Address(htonl(0x7f000002u + static_cast<uint32_t>(i % 4)));
}

void BM_Rate(benchmark::State& state, bool on) {
    FILE* sink = std::fopen("/dev/null", "w");
    Reporter reporter(sink, sink);
    RateLimiter limiter(reporter);
    Limits limits;
    if (on) limits.all.senderRate = 10000000;  // never reached
    limiter.configure(limits, {});
    SenderAddress batch[64];
    for (long i = 0; i < 64; ++i) batch[i] = sender(i);
    int64_t now = RateLimiter::nowNs();
    for (auto _ : state) {
        now += 160000;  // 64 datagrams at 400,000 a second
        long kept = 0;
        if (limiter.active()) {
            RateLimiter::Turn turn(limiter, now);
            for (const SenderAddress& a : batch) kept += turn.admit(a) ? 1 : 0;
        } else {
            kept = 64;
        }
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
    std::fclose(sink);
}

void BM_Day(benchmark::State& state, bool on) {
    testutil::TempDir dir("/tmp/brindleaf-limits-");
    FILE* sink = std::fopen("/dev/null", "w");
    {
        Reporter reporter(sink, sink);
        settings s;
        s.outputdir = dir.path();
        s.logfilesize = 64 * 1024;
        s.reporter = &reporter;
        if (on) s.limits.all.directoryDayMiB = 1048576;  // 1 TiB: never reached
        Dispatcher d(s);
        MessageBatch batch;
        for (long i = 0; i < 4096; ++i) batch.add(sender(i), kText.data(), kText.size());
        const time_t now = time(nullptr);
        for (int w = 0; w < 20; ++w) d.dispatch(batch, now);  // buffers past a cut
        for (auto _ : state) d.dispatch(batch, now);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
    }
    std::fclose(sink);
}

}  // namespace

int main(int argc, char** argv) {
    long unused = 1;
    return benchutil::runBenchmarks(
        argc, argv, "unused", &unused, "limits_bench [benchmark options]", [] {
            benchmark::RegisterBenchmark("rate/off", BM_Rate, false);
            benchmark::RegisterBenchmark("rate/on", BM_Rate, true);
            benchmark::RegisterBenchmark("day/off", BM_Day, false)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("day/on", BM_Day, true)->Unit(benchmark::kMicrosecond);
        });
}
