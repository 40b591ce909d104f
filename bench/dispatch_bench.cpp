// Messages per second through the dispatcher for 1, 100 and 10,000 groups: the cost per
// message must not grow with the number of groups.
//   build/release/dispatch_bench                          # all three group counts
//   build/release/dispatch_bench --benchmark_filter=/10000 --cut-kib=1024
// Every sender is its own group; batches of 4096 messages of 200 bytes go to the groups in a
// scattered order. dispatch/groups has IPv4 senders, dispatch/ipv6-groups IPv6 ones
// (2001:db8::/64, texts of 19 to 22 bytes). dispatch/hostnames files by host name
// (directory_by hostname): one relay's messages name as many hosts as there are groups, each
// host its directory, so that it compares with dispatch/groups at the same count of
// directories. A small cut size (64 KiB by default) keeps every
// group's buffer cycling through the same memory, and a warm-up fills each buffer past a cut before
// the measurement, so the figures show the dispatcher's own cost rather than the first touch of
// fresh pages.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "flow/Dispatcher.h"
#include "flow/IncomingList.h"
#include "gbench.h"
#include "kit/files.h"

namespace {

using DispatchFn = std::function<void(const MessageBatch&)>;

// Every use of the Dispatcher's API is in this function: a dispatcher that writes below `dir`,
// cuts files at `cutBytes` and echoes to `echo`, as a function that hands it one batch.
DispatchFn makeDispatcher(const std::string& dir, int cutBytes, FILE* echo, bool byHostname) {
    struct Owned {
        explicit Owned(FILE* echo) : reporter(echo, echo) {}
        settings s;  // the dispatcher keeps references to it and the reporter
        Reporter reporter;
        std::unique_ptr<Dispatcher> d;
    };
    auto owned = std::make_shared<Owned>(echo);
    owned->s.outputdir = dir;
    owned->s.logfilesize = cutBytes;
    owned->s.reporter = &owned->reporter;
    owned->s.directoryRules.byHostname = byHostname;
    owned->s.directoryRules.hostnamesPerAddress = 1000000;
    owned->d = std::make_unique<Dispatcher>(owned->s);
    const time_t now = time(nullptr);
    return [owned, now](const MessageBatch& batch) { owned->d->dispatch(batch, now); };
}

int gCutBytes = 64 * 1024;

const std::string kText =
    "<13>Dec  9 18:27:05 router kernel: eth0: link up, 1000 Mbps full duplex, flow control "
    "rx/tx, port 12 vlan 100 seq 0000000000 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// The same text naming host `group` (same length for all): "<13>Dec  9 18:27:05 h00042 ...".
std::string hostText(long group) {
    char host[8];
    std::snprintf(host, sizeof host, "h%05ld", group % 100000);
    std::string text = kText;
    text.replace(20, 6, host);  // "router"
    return text;
}

enum class Kind { kGroups, kIpv6Groups, kHostnames };

SenderAddress senderAddress(long group, bool ipv6) {
    if (!ipv6) return ipv4Address(htonl(0x0a000000u + static_cast<uint32_t>(group)));
    SenderAddress a{{0x20, 0x01, 0x0d, 0xb8}};
    const uint64_t low = 0x1000000000000ull + static_cast<uint64_t>(group);
    for (int i = 0; i < 8; ++i) a.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
    return a;
}

// One dispatcher per group count, made and warmed up once: the benchmark library calls the
// function more than once, and 10,000 fresh groups take longer to make than to measure.
struct Groups {
    Groups(long groups, Kind kind) : dir("/tmp/brindleaf-dispatch-") {
        echo = std::fopen("/dev/null", "w");
        const bool ipv6 = kind == Kind::kIpv6Groups, byHostname = kind == Kind::kHostnames;
        dispatch =
            makeDispatcher(dir.path() + "/g" + std::to_string(groups), gCutBytes, echo, byHostname);
        // Group g: sender g, or the relay's message naming host g.
        auto add = [&](long g) {
            if (byHostname) {
                const std::string text = hostText(g);
                batch.add(senderAddress(0, false), text.data(), text.size());
            } else {
                batch.add(senderAddress(g, ipv6), kText.data(), kText.size());
            }
        };
        // The first message of each group makes its rotator.
        for (long g = 0; g < groups; ++g) add(g);
        dispatch(batch);
        batch.clear();
        for (long i = 0; i < 4096; ++i) add((i * 7919) % groups);
        const long warmUp = groups * (gCutBytes / 200 + 2);
        for (long w = 0; w < warmUp; w += static_cast<long>(batch.size())) dispatch(batch);
    }
    ~Groups() {
        dispatch = nullptr;  // the dispatcher and its files go before the echo stream
        std::fclose(echo);
    }
    testutil::TempDir dir;
    FILE* echo = nullptr;
    DispatchFn dispatch;
    MessageBatch batch;
};

void BM_Dispatch(benchmark::State& state, Kind kind) {
    static std::map<std::pair<long, Kind>, std::unique_ptr<Groups>> made;
    std::unique_ptr<Groups>& groups = made[{state.range(0), kind}];
    if (!groups) groups = std::make_unique<Groups>(state.range(0), kind);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) groups->dispatch(groups->batch);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto messages =
        static_cast<double>(state.iterations()) * static_cast<double>(groups->batch.size());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["ns/message"] = seconds * 1e9 / messages;
}

}  // namespace

int main(int argc, char** argv) {
    long cutKiB = 64;
    return benchutil::runBenchmarks(
        argc, argv, "cut-kib", &cutKiB,
        "dispatch_bench [--cut-kib=N (default 64)] [benchmark options]", [&] {
            gCutBytes = static_cast<int>(cutKiB * 1024);
            for (Kind kind : {Kind::kGroups, Kind::kIpv6Groups, Kind::kHostnames}) {
                benchmark::RegisterBenchmark(kind == Kind::kGroups       ? "dispatch/groups"
                                             : kind == Kind::kIpv6Groups ? "dispatch/ipv6-groups"
                                                                         : "dispatch/hostnames",
                                             BM_Dispatch, kind)
                    ->Arg(1)
                    ->Arg(100)
                    ->Arg(10000)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        });
}
