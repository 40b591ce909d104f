// Time to gzip one large day file of typical CSV log lines, as the day roll-over does: MiB/s
// (wall and CPU) and the compression ratio. And the start's reading of a long .archiving
// list (80,000 notes of 40,000 days and directories, each twice), which comes before the
// socket is bound.
//   build/release/archive_bench                 # 100 MiB of log lines
//   build/release/archive_bench --megabytes=20
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/Reporter.h"
#include "files/Archiver.h"
#include "files/CompressUtil.h"
#include "gbench.h"
#include "kit/files.h"
#include "kit/logs.h"

namespace {

// Process CPU time of all threads, in seconds; BM_Archive sums its differences around each
// compression, since the benchmark itself reports wall time.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

off_t fileSize(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// Set from --megabytes by runBenchmarks before registration, and read once, when the first DayFile
// is made.
long gMegabytes = 100;

// The day file, written once: the benchmark library may call the function more than once.
struct DayFile {
    // Asks for gMegabytes MiB of lines, 100 giving 104,857,600 bytes; bytes is then read from the
    // file itself, and that is what the rates and the ratio divide.
    DayFile() : dir("/tmp/brindleaf-archive-bench-") {
        path = dir.file("log05032008.0.csv");
        lines = testutil::LogLineMaker().writeFile(
            path, static_cast<uint64_t>(gMegabytes) * 1024u * 1024u);
        bytes = fileSize(path);
    }
    testutil::TempDir dir;
    std::string path;
    uint64_t lines = 0;
    off_t bytes = 0;
};

void BM_Archive(benchmark::State& state) {
    // Static, so the file is written on the first call only and reused by every later run.
    static DayFile day;
    std::string in = day.path, out = day.path + ".gz";
    double cpu = 0;
    off_t archived = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        // Each pass compresses the whole day file; a return of 1 counts as success.
        const int rc = CompressUtil::compress_one_file(&in[0], &out[0]);
        cpu += cpuSeconds() - cpu0;
        // Reading the archive's size and removing it stay out of the timing, and the removal makes
        // every pass write a new archive.
        state.PauseTiming();
        archived = fileSize(out);
        unlink(out.c_str());
        state.ResumeTiming();
        if (rc != 1) {
            state.SkipWithError("compression failed");
            return;
        }
    }
    // Worked numbers: a 100 MiB file compressed 10 times gives MiB = 1000 as a rate, so 5 s of
    // wall time shows 200 MiB/s, while cpu MiB/s divides the same 1000 by the summed CPU seconds.
    const double mib = static_cast<double>(day.bytes) / (1024.0 * 1024.0);
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * day.bytes);
    state.counters["MiB"] = benchmark::Counter(mib * iterations, benchmark::Counter::kIsRate);
    state.counters["cpu MiB/s"] = mib * iterations / cpu;
    // ratio and archive MiB come from the last pass's archive.
    state.counters["ratio"] = static_cast<double>(day.bytes) / static_cast<double>(archived);
    state.counters["input MiB"] = mib;
    state.counters["archive MiB"] = static_cast<double>(archived) / (1024.0 * 1024.0);
    state.counters["lines"] = static_cast<double>(day.lines);
}

void BM_PendingList(benchmark::State& state) {
    testutil::TempDir dir("/tmp/brindleaf-pending-bench-");
    std::string notes;
    char line[32];
    // i % 40000 names hosts 0 to 39999, each twice; a line such as "01012020 host00042\n" is 19
    // bytes, within the 32 of line.
    for (int i = 0; i < 80000; ++i) {
        std::snprintf(line, sizeof line, "01012020 host%05d\n", i % 40000);
        notes += line;
    }
    // The reporter writes to /dev/null so its messages stay out of the benchmark's output.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    Reporter reporter(quiet, quiet);
    ArchiverSettings settings;
    settings.outputDirectory = dir.path();
    // Each pass writes the same 80,000 notes and makes a new Archiver outside the timing; only
    // resumePending is measured, and the Archiver's destruction is paused too.
    for (auto _ : state) {
        state.PauseTiming();
        testutil::writeFile(dir.file(".archiving"), notes);
        std::unique_ptr<Archiver> archiver(new Archiver(reporter, settings));
        state.ResumeTiming();
        archiver->resumePending();
        state.PauseTiming();
        archiver.reset();
        state.ResumeTiming();
    }
    state.counters["notes"] = 80000;
    std::fclose(quiet);
}

}  // namespace

int main(int argc, char** argv) {
    return benchutil::runBenchmarks(
        argc, argv, "megabytes", &gMegabytes,
        "archive_bench [--megabytes=N (default 100)] [benchmark options]", [] {
            benchmark::RegisterBenchmark("archive/gzip", BM_Archive)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("archive/pending-list", BM_PendingList)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        });
}
