// Time to gzip one large day file of typical CSV log lines, as the day roll-over does: MiB/s
// (wall and CPU) and the compression ratio.
//   build/release/archive_bench                 # 100 MiB of log lines
//   build/release/archive_bench --megabytes=20
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "CompressUtil.h"
#include "gbench.h"
#include "kit/files.h"

namespace {

uint32_t nextRandom(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// One line as the server writes it: date;time;sender;text CR LF, with varying numbers so
// the compressor does not see a single repeated line.
std::string logLine(uint32_t& rnd) {
    static const char* const kTemplates[] = {
        "<38>sshd[%u]: Accepted password for admin from 192.168.0.%u port %u ssh2",
        "<86>sshd[%u]: pam_unix(sshd:session): session closed for user u%u (%u)",
        "<134>kernel: [%u.%06u] eth0: link up, %u Mbps, full duplex",
        "<30>dhcpd[%u]: DHCPACK on 192.168.0.%u to 00:1a:2b:3c:4d:%02x via eth1",
        "<132>firewall: DROP IN=eth0 SRC=10.0.%u.%u DST=192.168.0.5 LEN=%u PROTO=TCP",
        "<14>cron[%u]: (root) CMD (run-parts /etc/cron.hourly) job %u pid %u",
    };
    const unsigned n = sizeof kTemplates / sizeof kTemplates[0];
    char text[256];
    const char* t = kTemplates[nextRandom(rnd) % n];
    std::snprintf(text, sizeof text, t, nextRandom(rnd) % 65536, nextRandom(rnd) % 255,
                  nextRandom(rnd) % 65536);
    char line[320];
    std::snprintf(line, sizeof line, "05-03-2008;%02u:%02u;192.168.0.%u;%s\r\n",
                  nextRandom(rnd) % 24, nextRandom(rnd) % 60, 1 + nextRandom(rnd) % 20, text);
    return line;
}

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

off_t fileSize(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

long gMegabytes = 100;

// The day file, written once: the benchmark library may call the function more than once.
struct DayFile {
    DayFile() : dir("/tmp/brindleaf-archive-bench-") {
        path = dir.file("log05032008.0.csv");
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot write " + path);
        const long long target = gMegabytes * 1024LL * 1024LL;
        long long written = 0;
        uint32_t rnd = 2463534242u;
        std::string chunk;
        while (written < target) {
            chunk.clear();
            while (chunk.size() < (1u << 20)) chunk += logLine(rnd), ++lines;
            written += static_cast<long long>(std::fwrite(chunk.data(), 1, chunk.size(), f));
        }
        std::fclose(f);
        bytes = fileSize(path);
    }
    testutil::TempDir dir;
    std::string path;
    long long lines = 0;
    off_t bytes = 0;
};

void BM_Archive(benchmark::State& state) {
    static DayFile day;
    std::string in = day.path, out = day.path + ".gz";
    double cpu = 0;
    off_t archived = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const int rc = CompressUtil::compress_one_file(&in[0], &out[0]);
        cpu += cpuSeconds() - cpu0;
        state.PauseTiming();
        archived = fileSize(out);
        unlink(out.c_str());
        state.ResumeTiming();
        if (rc != 1) {
            state.SkipWithError("compression failed");
            return;
        }
    }
    const double mib = static_cast<double>(day.bytes) / (1024.0 * 1024.0);
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * day.bytes);
    state.counters["MiB"] = benchmark::Counter(mib * iterations, benchmark::Counter::kIsRate);
    state.counters["cpu MiB/s"] = mib * iterations / cpu;
    state.counters["ratio"] = static_cast<double>(day.bytes) / static_cast<double>(archived);
    state.counters["input MiB"] = mib;
    state.counters["archive MiB"] = static_cast<double>(archived) / (1024.0 * 1024.0);
    state.counters["lines"] = static_cast<double>(day.lines);
}

}  // namespace

int main(int argc, char** argv) {
    return benchutil::runBenchmarks(
        argc, argv, "megabytes", &gMegabytes,
        "archive_bench [--megabytes=N (default 100)] [benchmark options]", [] {
            benchmark::RegisterBenchmark("archive/gzip", BM_Archive)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        });
}
