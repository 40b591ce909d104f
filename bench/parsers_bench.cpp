// The per-message cost of the RELP session (framing, session rules, answers) and of reading
// the HOSTNAME field, in messages per second and ns per message.
//   build/release/parsers_bench                         # 200-byte messages
//   build/release/parsers_bench --message-bytes=2000
// relp/session/READ: a session of 4096 syslog commands (and its open) fed in reads of READ
// bytes; after each read every message taken is marked safe through the last one and the
// answers are drained into one buffer, as an owner that stores in order would. A read of
// 64 KiB holds whole frames mostly; reads of 100 bytes cut nearly every frame, so its DATA
// is gathered. hostfield/FORM: readHostField on one header of each form, in turn.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/HostField.h"
#include "gbench.h"
#include "reception/RelpSession.h"

namespace {

long gMessageBytes = 200;
constexpr uint32_t kMessages = 4096;

std::string sessionStream() {
    std::string stream = "1 open 30 relp_version=0\ncommands=syslog\n";
    std::string text =
        "<13>2026-12-13T19:20:28.974618+00:00 gw1.branch.example app[4242]: link up, port ";
    text.resize(static_cast<size_t>(gMessageBytes), 'x');
    for (uint32_t txnr = 2; txnr < kMessages + 2; ++txnr)
        stream +=
            std::to_string(txnr) + " syslog " + std::to_string(text.size()) + " " + text + "\n";
    return stream;
}

struct InOrder : RelpSession::Owner {
    uint32_t last = 0;
    size_t bytes = 0;
    void message(uint32_t txnr, const char*, size_t length) override {
        last = txnr;
        bytes += length;
    }
};

double rate(benchmark::State& state, double seconds, double perIteration) {
    const double messages = static_cast<double>(state.iterations()) * perIteration;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.counters["messages"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["ns/message"] = seconds * 1e9 / messages;
    return messages;
}

void BM_RelpSession(benchmark::State& state) {
    static const std::string stream = sessionStream();
    const auto read = static_cast<size_t>(state.range(0));
    std::string answers;
    answers.reserve(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        RelpSession session;
        InOrder owner;
        for (size_t at = 0; at < stream.size(); at += read) {
            session.feed(stream.data() + at, std::min(read, stream.size() - at), owner);
            if (owner.last != 0) session.markReadyThrough(owner.last);
            answers.clear();
            session.drainAnswers(answers);
        }
        benchmark::DoNotOptimize(owner.bytes);
    }
    rate(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
         kMessages);
}

void BM_HostField(benchmark::State& state) {
    static const std::vector<std::string> headers = {
        "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed",
        "<13>Dec  3 09:05:01 GW1.Branch.Example sshd[42]: Accepted publickey for root",
        "<13>Dec  3 09:05:01 sshd[42]: Accepted publickey for root",
        "<13>2026-12-13T19:20:28.974618+00:00 vm root: a message forwarded by a relay",
        "<13>1 2026-12-13T19:20:28+01:00 2001:DB8:0:0::7 app - - - from a relay",
    };
    char out[kHostNameMax];
    size_t taken = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& h : headers) {
            const HostName n = readHostField(h.data(), h.size(), out);
            taken += n.length;
        }
        benchmark::DoNotOptimize(taken);
    }
    rate(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
         static_cast<double>(headers.size()));
}

}  // namespace

int main(int argc, char** argv) {
    return benchutil::runBenchmarks(
        argc, argv, "message-bytes", &gMessageBytes,
        "parsers_bench [--message-bytes=N (default 200)] [benchmark options]", [] {
            benchmark::RegisterBenchmark("relp/session", BM_RelpSession)
                ->Arg(64 * 1024)
                ->Arg(1000)
                ->Arg(100)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("hostfield", BM_HostField)->UseRealTime();
        });
}
