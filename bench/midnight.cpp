// Midnight under load: the roll-over that archives the day before, on a busy server. The
// server's clock (libfaketime) reads 23:59:50 of 12 December 2026 when it starts; a paced
// loopback load begins a few seconds before midnight and goes on for --after seconds past it.
// Each sender's first message after midnight hands its directory's files of the 12th to the
// archiver, and each directory holds --megabytes of that day's log lines, written before the
// start in files of the cut size (log12122026.0.csv, .1, ...). After an orderly stop (SIGTERM,
// which finishes the archives) the program checks that every message of the load is on disk
// once and in order and that every archive unpacks to the very bytes of its source, and it
// prints what the night cost: peak RSS, the dispatcher's longest pause, CPU.
//
// Two runs by default, side by side: "baseline" (no files of the day before: only what the
// load wrote before midnight is archived) and "yesterday". The targets are pass/fail lines
// below the table; the exit status is 1 when one fails.
//
//   midnight_bench                                                   # 20 x 50 MiB, 200,000/s
//   midnight_bench --senders 4 --megabytes 10 --rate 20k --after 10  # under a minute
//   midnight_bench --binary /path/to/another/brindleaf               # another build
//
// Sender s sends from 127.0.0.(2+s) to 127.0.0.1 the texts of the throughput benchmark's load
// ("<13>bench s=3 seq=0000012345 xxx..."), read back by its read-back.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/logs.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "throughput/common.h"
#include "throughput/load.h"
#include "throughput/readback.h"

namespace {

using throughput::monoNow;
using throughput::senderAddress;
using throughput::sleepSeconds;

// The day whose files are archived; the load crosses the midnight after it.
constexpr int kYear = 2026, kMonth = 12, kDay = 12;
constexpr const char* kStamp = "12-12-2026";  // as the lines carry it
constexpr const char* kDate = "12122026";     // as the file names carry it
// The server's clock reads midnight minus this when it starts.
constexpr int kLeadSeconds = 10;
// The orderly stop may take this long (it finishes the archives) before the SIGKILL.
constexpr double kStopTimeout = 600;
constexpr double kMiB = 1024.0 * 1024.0;
// The most the files of the day before may take in all, a bound on the disk a run needs.
constexpr uint64_t kMostDayBeforeBytes = uint64_t{16} << 30;
// Rises of the dispatcher's longest pause from this on are noted with what came with them.
constexpr double kNotedPauseMs = 10;

struct Options {
    unsigned senders = 20;
    unsigned megabytes = 50;  // of the day before, per directory
    double rate = 200000;     // messages per second, all senders together
    unsigned size = 200;      // bytes of text per message
    double before = 3;        // seconds of load before midnight
    double after = 30;        // seconds of load after midnight
    unsigned fsKb = 10240;    // the cut size: the server's -fs and the files of the day before
    unsigned threads = 0;     // load generator threads (0: min(senders, 4))
    unsigned short port = 15540;
    std::string binary = testutil::binaryPath();
    bool baseline = true;
    bool yesterday = true;
    bool keep = false;
};

uint64_t cutBytes(const Options& o) {
    return uint64_t{o.fsKb} * 1024;
}
// Files of the day before per directory: the megabytes in whole files of the cut size.
uint64_t filesPerDirectory(const Options& o) {
    return (uint64_t{o.megabytes} * (1u << 20) + cutBytes(o) - 1) / cutBytes(o);
}

const char* const kUsage =
    "usage: midnight_bench [options]\n"
    "  --senders N       sender addresses and directories, 127.0.0.2 on (1..200; 20)\n"
    "  --megabytes MB    the day before's lines per directory, MiB, in whole files of the\n"
    "                    cut size (1..1024; 50)\n"
    "  --rate R          messages per second in all, k and M allowed (1k..1M; 200k)\n"
    "  --size B          bytes of text per message (40..1024; 200)\n"
    "  --before S        seconds of load before midnight (1..8; 3)\n"
    "  --after S         seconds of load after midnight (5..300; 30)\n"
    "  --fs KB           the cut size, the server's -fs (64..1048576; 10240)\n"
    "  --threads N       load generator threads (0: min(senders, 4))\n"
    "  --port P          the server's UDP port (1024..65535; 15540)\n"
    "  --binary PATH     the server to run (default: this build's)\n"
    "  --no-yesterday    only the baseline run\n"
    "  --yesterday-only  only the run with the day before's files\n"
    "  --keep            keep the runs' directories (/tmp/brindleaf-midnight-*)\n";

[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "midnight_bench: %s\n", why.c_str());
    std::fputs(kUsage, why.empty() ? stdout : stderr);
    std::exit(why.empty() ? 0 : 2);
}

// "20k" -> 20000, "1.5M" -> 1500000, "30" -> 30; false for anything else.
bool parseNumber(const std::string& text, double& out) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    const std::string unit = text.substr(used);
    if (unit == "k" || unit == "K")
        v *= 1e3;
    else if (unit == "m" || unit == "M")
        v *= 1e6;
    else if (!unit.empty())
        return false;
    if (!std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double lo, double hi) {
            if (i + 1 >= argc) usage("missing value of " + a);
            double v = 0;
            if (!parseNumber(argv[++i], v) || v < lo || v > hi)
                usage(a + " takes a number from " + std::to_string(static_cast<long>(lo)) + " to " +
                      std::to_string(static_cast<long>(hi)) + ", not \"" + argv[i] + "\"");
            return v;
        };
        if (a == "--senders")
            o.senders = static_cast<unsigned>(value(1, 200));
        else if (a == "--megabytes")
            o.megabytes = static_cast<unsigned>(value(1, 1024));
        else if (a == "--rate")
            o.rate = value(1000, 1e6);
        else if (a == "--size")
            o.size = static_cast<unsigned>(value(40, 1024));
        else if (a == "--before")
            o.before = value(1, kLeadSeconds - 2);
        else if (a == "--after")
            o.after = value(5, 300);
        else if (a == "--fs")
            o.fsKb = static_cast<unsigned>(value(64, 1048576));
        else if (a == "--threads")
            o.threads = static_cast<unsigned>(value(0, 16));
        else if (a == "--port")
            o.port = static_cast<unsigned short>(value(1024, 65535));
        else if (a == "--binary" && i + 1 < argc)
            o.binary = argv[++i];
        else if (a == "--no-yesterday")
            o.yesterday = false;
        else if (a == "--yesterday-only")
            o.baseline = false;
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--help" || a == "-h")
            usage("");
        else
            usage("unknown option " + a);
    }
    if (!o.baseline && !o.yesterday) usage("--no-yesterday and --yesterday-only leave no run");
    if (o.yesterday && o.senders * filesPerDirectory(o) * cutBytes(o) > kMostDayBeforeBytes)
        usage("the files of the day before would take more than 16 GiB");
    return o;
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// printf into a string of any length (a note may name a long path).
std::string format(const char* f, ...) {
    va_list args, again;
    va_start(args, f);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, f, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(&text[0], text.size() + 1, f, again);
    va_end(again);
    return text;
}

void onInterrupt(int) {
    throughput::gInterrupted.store(true);
}

// A "Name:   1234 kB" field of a /proc file (status, meminfo), kB; -1 when it is not there.
long procFieldKb(const std::string& path, const std::string& field) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// The peak resident set of a process so far, kB; -1 once it is gone.
long peakRssKb(pid_t pid) {
    return procFieldKb("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

double cpuSecondsOfChildren() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

uint32_t crcOf(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A file of the day before as written, to hold its archive against.
struct Source {
    std::string dir, name;  // name: log12122026.N.csv
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Every directory gets its own seed, and files of exactly the cut size or a line more, so
// that the server, which cuts byte-exact, never adds to them: with -fs 10240 and 50 MiB,
// log12122026.0.csv .. .4.csv of 10,485,760 bytes or a line more; the load's lines of the
// 12th begin at .5.
std::vector<Source> writeDayBefore(const Options& o, const std::string& logs) {
    std::vector<Source> sources;
    const uint64_t cut = cutBytes(o), files = filesPerDirectory(o);
    for (unsigned s = 0; s < o.senders; ++s) {
        const std::string dir = logs + "/" + senderAddress(s);
        if (mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir);
        testutil::LogLineMaker lines(1000 + s, kStamp);
        for (uint64_t n = 0; n < files; ++n) {
            Source src;
            src.dir = dir;
            src.name = "log" + std::string(kDate) + "." + std::to_string(n) + ".csv";
            lines.writeFile(dir + "/" + src.name, cut);
            const std::string bytes = testutil::readFile(dir + "/" + src.name);
            src.size = bytes.size();
            src.crc = crcOf(bytes);
            sources.push_back(src);
        }
    }
    return sources;
}

// The files of the 12th in the sender directories, and temporary archives of any day.
struct DayFiles {
    unsigned plain = 0, archives = 0, temporary = 0;
    double newestArchive = 0;  // modification time of the newest archive (real clock)
};

DayFiles scanDay(const std::string& logs) {
    DayFiles d;
    const std::string prefix = "log" + std::string(kDate) + ".";
    for (const std::string& group : testutil::listNames(logs)) {
        if (group[0] == '.') continue;  // the server's own (.journal, .archiving)
        const std::string dir = logs + "/" + group;
        for (const std::string& name : testutil::listNames(dir)) {
            if (name.find(".tmp") != std::string::npos) ++d.temporary;
            if (name.rfind(prefix, 0) != 0) continue;
            if (endsWith(name, ".csv")) ++d.plain;
            if (!endsWith(name, ".csv.gz")) continue;
            ++d.archives;
            struct stat st {};
            if (stat((dir + "/" + name).c_str(), &st) == 0)
                d.newestArchive =
                    std::max(d.newestArchive, static_cast<double>(st.st_mtim.tv_sec) +
                                                  static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
        }
    }
    return d;
}

struct RunFigures {
    std::string name;
    bool ran = false;
    std::string error;
    unsigned sourceFiles = 0;
    uint64_t sourceBytes = 0;
    double loadAverage = -1;
    throughput::LoadResult load;
    uint64_t found = 0, missing = 0, duplicated = 0, outOfOrder = 0, malformed = 0;
    unsigned identical = 0, differing = 0, unarchived = 0;  // of the sources
    DayFiles atStop, atEnd;
    double lastArchive = NAN;  // seconds after midnight, server clock
    double stopSeconds = 0;
    long peakRssKb = -1;
    double longestPauseMs = -1;  // -1: the binary does not tell
    std::string filesArchived = "n/a", archiveErrors = "n/a";
    unsigned long kernelDrops = 0;
    double cpuSeconds = 0;
    int exitStatus = -1;
    std::vector<std::string> notes;

    // Every message of the load once and in order. A line of the load that is not whole is
    // missing here; lines of no message at all are the next check's.
    bool lossless() const {
        return ran && load.sent > 0 && missing == 0 && duplicated == 0 && outOfOrder == 0 &&
               found == load.sent;
    }
    // Nothing on disk but the load's lines and the archives of the day before: a line of an
    // archive that differs from its source counts here, as does a line the server spoilt.
    bool onlyTheirLines() const { return ran && malformed == 0; }
    // Every archive of the day before as its source, every file of the 12th archived, none
    // half-written left, no archiving error.
    bool archivesRight() const {
        return ran && differing == 0 && unarchived == 0 && atEnd.plain == 0 &&
               atEnd.temporary == 0 && (archiveErrors == "n/a" || archiveErrors == "0");
    }
};

// Unpacks each source's archive and holds it against the source; the sources whose archive
// holds their bytes and nothing else go into `proven`.
void checkArchives(const std::vector<Source>& sources, RunFigures& r,
                   std::vector<std::string>& proven) {
    for (const Source& src : sources) {
        const std::string plain = src.dir + "/" + src.name;
        if (!testutil::fileExists(plain + ".gz")) {
            ++r.unarchived;
            if (r.unarchived <= 3) r.notes.push_back("no archive of " + plain);
            continue;
        }
        std::string bytes;
        try {
            bytes = testutil::gunzipFile(plain + ".gz");
        } catch (const std::exception& e) {
            bytes.clear();
            r.notes.push_back(plain + ".gz: " + e.what());
        }
        if (bytes.size() == src.size && crcOf(bytes) == src.crc) {
            ++r.identical;
            proven.push_back(plain + ".gz");
        } else {
            ++r.differing;
            if (r.differing <= 3)
                r.notes.push_back(format("%s.gz unpacks to %zu bytes, the source had %llu",
                                         plain.c_str(), bytes.size(),
                                         static_cast<unsigned long long>(src.size)));
        }
    }
}

// The load's share of the output, for the read-back, which expects only the load's lines:
// every file of every sender directory but the archives proven to hold the day before's
// bytes alone, hard-linked into a tree of its own. An archive that differs stays in, so a
// line of the load that went into it is still found.
std::string loadView(const std::string& logs, const std::string& view,
                     const std::vector<std::string>& proven) {
    if (mkdir(view.c_str(), 0755) != 0) return "cannot make " + view;
    for (const std::string& group : testutil::listNames(logs)) {
        if (group[0] == '.') continue;
        const std::string dir = logs + "/" + group;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (mkdir((view + "/" + group).c_str(), 0755) != 0) return "cannot make " + view;
        for (const std::string& name : testutil::listNames(dir)) {
            const std::string path = dir + "/" + name;
            if (std::find(proven.begin(), proven.end(), path) != proven.end()) continue;
            if (link(path.c_str(), (view + "/" + group + "/" + name).c_str()) != 0)
                return "cannot link " + path;
        }
    }
    return "";
}

// The real clock, in seconds with their fraction.
double realNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Watches the server while the load runs: its peak RSS, a line of progress every 2 s, and
// each rise of the dispatcher's longest pause with what the server wrote and archived in the
// two readings of the statistics file (about 2 s) up to the one that shows it, which tells a
// pause of the archiving from one of the dispatcher's own writes:
//     pause 527 ms at +2.6 s: 209.7 MB written, 0 files archived in the 2 s before
class Watcher {
  public:
    Watcher(pid_t pid, unsigned short port, const std::string& logs, const std::string& statsFile,
            double realMidnight)
        : pid_(pid),
          port_(port),
          logs_(logs),
          statsFile_(statsFile),
          midnight_(realMidnight),
          thread_([this] { run(); }) {}
    ~Watcher() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // The statistics file the server wrote at its stop, once it has ended.
    void lastReading() { readStats(realNow() - midnight_); }
    // Read once stop() has returned.
    long peakRssKb() const { return peak_; }
    const std::vector<std::string>& pauseRises() const { return rises_; }

  private:
    struct Reading {
        double pauseMs = -1, written = 0, archived = 0;  // pauseMs -1: not in the file
    };
    pid_t pid_;
    unsigned short port_;
    std::string logs_, statsFile_;
    double midnight_;
    std::atomic<bool> stop_{false};
    long peak_ = -1;
    std::vector<std::string> rises_;
    std::string lastStats_;
    Reading before_[2];  // the two readings before the last, oldest first
    std::thread thread_;

    void readStats(double since) {
        std::string text = testutil::readFile(statsFile_);
        if (text.empty() || text == lastStats_) return;
        lastStats_.swap(text);
        const std::map<std::string, std::string> samples = testutil::promSamples(lastStats_);
        auto value = [&](const char* name) {
            auto it = samples.find(name);
            return it == samples.end() ? 0.0 : std::atof(it->second.c_str());
        };
        Reading now;
        if (samples.count("brindleaf_dispatcher_longest_pause_seconds"))
            now.pauseMs = value("brindleaf_dispatcher_longest_pause_seconds") * 1000;
        now.written = value("brindleaf_bytes_written_total");
        now.archived = value("brindleaf_files_archived_total");
        if (now.pauseMs > before_[1].pauseMs && now.pauseMs >= kNotedPauseMs &&
            rises_.size() < 12) {
            rises_.push_back(
                format("pause %.0f ms at %+.1f s: %.1f MB written, %.0f files archived in the 2 s "
                       "before",
                       now.pauseMs, since, (now.written - before_[0].written) / 1e6,
                       now.archived - before_[0].archived));
        }
        before_[0] = before_[1];
        before_[1] = now;
    }

    void run() {
        double nextLine = monoNow();
        while (!stop_.load()) {
            peak_ = std::max(peak_, ::peakRssKb(pid_));
            const double since = realNow() - midnight_;
            readStats(since);
            if (monoNow() >= nextLine) {
                // Kernel drops and the machine's dirty pages date a loss and a slow write.
                const DayFiles d = scanDay(logs_);
                unsigned long drops = 0;
                for (const testutil::UdpSocketRow& row : testutil::udpSocketsOnPort(port_))
                    drops += row.drops;
                std::printf(
                    "    %+4.0f s  RSS %6.1f MiB  12th: %3u archived, %3u to go  longest pause %7s"
                    "  drops %7lu  dirty %5.0f MiB\n",
                    since, static_cast<double>(testutil::vmRssKb(pid_)) / 1024, d.archives, d.plain,
                    before_[1].pauseMs < 0 ? "n/a" : format("%.0f ms", before_[1].pauseMs).c_str(),
                    drops, static_cast<double>(procFieldKb("/proc/meminfo", "Dirty")) / 1024);
                std::fflush(stdout);
                nextLine += 2;
            }
            sleepSeconds(0.1);
        }
    }
};

// Reads the figures of the statistics file that the server wrote at its stop.
void readStatistics(const std::string& path, RunFigures& r) {
    const std::map<std::string, std::string> samples =
        testutil::promSamples(testutil::readFile(path));
    auto sample = [&](const char* name) -> std::string {
        auto it = samples.find(name);
        return it == samples.end() ? "n/a" : it->second;
    };
    const std::string pause = sample("brindleaf_dispatcher_longest_pause_seconds");
    if (pause != "n/a") r.longestPauseMs = std::atof(pause.c_str()) * 1000;
    r.filesArchived = sample("brindleaf_files_archived_total");
    r.archiveErrors = sample("brindleaf_archive_errors_total");
    if (samples.empty()) r.notes.push_back("no statistics in " + path);
}

RunFigures runNight(const Options& o, bool withDayBefore, const char* name) {
    RunFigures r;
    r.name = name;
    std::printf("%s run:\n", name);
    std::fflush(stdout);
    testutil::TempDir work("/tmp/brindleaf-midnight-");
    const std::string logs = work.file("logs");
    mkdir(logs.c_str(), 0755);
    testutil::writeFile(work.file("config.xml"),
                        "<settings><stats_file>brindleaf.prom</stats_file>"
                        "<stats_interval>1</stats_interval></settings>\n");
    std::vector<Source> sources;
    if (withDayBefore) {
        const double t0 = monoNow();
        try {
            sources = writeDayBefore(o, logs);
        } catch (const std::exception& e) {
            r.error = e.what();
            return r;
        }
        for (const Source& s : sources) r.sourceBytes += s.size;
        r.sourceFiles = static_cast<unsigned>(sources.size());
        // On disk before the start, as the day before's files would long be: the run does not
        // pay for their writeback.
        sync();
        std::printf("    wrote %u files of the 12th, %.0f MiB, in %.1f s\n", r.sourceFiles,
                    static_cast<double>(r.sourceBytes) / kMiB, monoNow() - t0);
    }
    if (!testutil::udpSocketsOnPort(o.port).empty()) {
        r.error = "port " + std::to_string(o.port) + " is taken (--port)";
        return r;
    }

    const time_t midnight = testutil::localTimeOf(kYear, kMonth, kDay + 1, 0, 0, 0);
    testutil::FakeClockFile clock(work.file("clock"));
    clock.setNow(midnight - kLeadSeconds);
    r.loadAverage = testutil::loadAverage();
    const double cpu0 = cpuSecondsOfChildren();
    std::unique_ptr<testutil::ServerProcess> server;
    {
        testutil::ScopedEnv env;
        clock.preload(env);
        server.reset(new testutil::ServerProcess(
            {"-p", std::to_string(o.port), "-od", logs, "-fs", std::to_string(o.fsKb)}, work.path(),
            "", o.binary));
    }
    if (!server->waitListening(o.port, 30000)) {
        r.error = "the server did not start: " + server->err();
        return r;
    }
    const pid_t pid = server->pid();

    throughput::Options load;
    load.senders = o.senders;
    load.threads = o.threads;
    load.size = o.size;
    load.port = o.port;
    // The server's clock is the real one plus the offset: its midnight is realMidnight by
    // ours. The load starts `before` seconds ahead of it and ends `after` seconds past it.
    const double realMidnight = static_cast<double>(midnight - clock.offset());
    Watcher watcher(pid, o.port, logs, work.file("brindleaf.prom"), realMidnight);
    const double wait = realMidnight - o.before - realNow();
    if (wait > 0) sleepSeconds(wait);
    const double seconds = realMidnight + o.after - realNow();
    if (seconds < o.after + o.before - 0.5)
        r.notes.push_back(format("the load began %.1f s late", o.after + o.before - seconds));
    r.load = throughput::runLoad(load, o.rate, seconds, 0);
    if (!r.load.error.empty()) r.notes.push_back("load generator: " + r.load.error);

    // Everything sent is read before the stop, so that the stop's own time is the archives'.
    if (!server->waitQueueEmpty(o.port, 30000))
        r.notes.push_back("receive queue not empty after 30 s");
    r.kernelDrops = server->socketRow(o.port).drops;
    watcher.stop();
    r.peakRssKb = watcher.peakRssKb();
    r.atStop = scanDay(logs);
    const double t0 = monoNow();
    kill(pid, SIGTERM);
    int status = -1;
    while ((status = server->wait(50)) < 0) {
        r.peakRssKb = std::max(r.peakRssKb, peakRssKb(pid));
        if (monoNow() - t0 > kStopTimeout) {
            r.notes.push_back("no exit within the stop's time: killed");
            status = server->stop(SIGKILL);
            break;
        }
    }
    r.stopSeconds = monoNow() - t0;
    r.exitStatus = status;
    r.cpuSeconds = cpuSecondsOfChildren() - cpu0;
    const std::string err = server->err();
    if (!err.empty())
        r.notes.push_back("server stderr: " +
                          (err.size() > 400 ? err.substr(0, 400) + "..." : err));
    readStatistics(work.file("brindleaf.prom"), r);
    watcher.lastReading();
    for (const std::string& rise : watcher.pauseRises()) r.notes.push_back(rise);

    r.atEnd = scanDay(logs);
    if (r.atEnd.archives > 0) r.lastArchive = r.atEnd.newestArchive - realMidnight;
    std::vector<std::string> proven;
    checkArchives(sources, r, proven);
    const std::string viewError = loadView(logs, work.file("load"), proven);
    if (!viewError.empty()) {
        r.error = viewError;
        return r;
    }
    const throughput::Tally tally = throughput::readOutput(load, work.file("load"), r.load.sentPer);
    r.malformed = tally.malformed;
    for (const throughput::SenderTally& st : tally.senders) {
        r.found += st.delivered;
        r.duplicated += st.duplicated;
        r.outOfOrder += st.outOfOrder;
        r.malformed += st.malformed;
        r.missing += st.sent - st.delivered;
    }
    for (const std::string& n : tally.notes) r.notes.push_back(n);
    r.ran = true;
    if (o.keep || !r.lossless() || !r.archivesRight()) {
        testutil::writeFile(work.file("server.out"), server->out());
        testutil::writeFile(work.file("server.err"), err);
        work.keep();
        r.notes.push_back("kept " + work.path());
    }
    return r;
}

void row(const std::vector<RunFigures>& runs, const char* label,
         const std::function<std::string(const RunFigures&)>& cell) {
    std::printf("  %-40s", label);
    for (const RunFigures& r : runs) std::printf("  %22s", r.ran ? cell(r).c_str() : "-");
    std::printf("\n");
}

std::string count(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string mib(long kb) {
    return kb < 0 ? "n/a" : format("%.1f MiB", static_cast<double>(kb) / 1024);
}

void printTable(const Options& o, const std::vector<RunFigures>& runs) {
    std::printf("\n  %-40s", "");
    for (const RunFigures& r : runs) std::printf("  %22s", r.name.c_str());
    std::printf("\n");
    row(runs, "load average before",
        [](const RunFigures& r) { return format("%.2f", r.loadAverage); });
    row(runs, "files of the 12th written before", [](const RunFigures& r) {
        return format("%u (%.0f MiB)", r.sourceFiles, static_cast<double>(r.sourceBytes) / kMiB);
    });
    row(runs, "messages sent", [](const RunFigures& r) { return count(r.load.sent); });
    row(runs, "offered rate (requested)", [&](const RunFigures& r) {
        const double offered =
            r.load.seconds > 0 ? static_cast<double>(r.load.sent) / r.load.seconds : 0;
        return format("%.0f/s (%.0fk)", offered, o.rate / 1000);
    });
    row(runs, "lines of the load found", [](const RunFigures& r) { return count(r.found); });
    row(runs, "missing / duplicated / out of order", [](const RunFigures& r) {
        return count(r.missing) + " / " + count(r.duplicated) + " / " + count(r.outOfOrder);
    });
    row(runs, "malformed lines", [](const RunFigures& r) { return count(r.malformed); });
    row(runs, "kernel drops (socket) / send errors", [](const RunFigures& r) {
        return count(r.kernelDrops) + " / " + count(r.load.sendErrors);
    });
    row(runs, "archives identical to their source",
        [](const RunFigures& r) { return format("%u of %u", r.identical, r.sourceFiles); });
    row(runs, "archives of the 12th at the stop", [](const RunFigures& r) {
        return format("%u (%u to go)", r.atStop.archives, r.atStop.plain);
    });
    row(runs, "archives of the 12th at the end", [](const RunFigures& r) {
        return format("%u (%u to go)", r.atEnd.archives, r.atEnd.plain);
    });
    row(runs, "last archive done, after midnight", [](const RunFigures& r) {
        return std::isnan(r.lastArchive) ? std::string("n/a") : format("%.1f s", r.lastArchive);
    });
    row(runs, ".gz.tmp left", [](const RunFigures& r) { return format("%u", r.atEnd.temporary); });
    row(runs, "files archived / archive errors (stats)",
        [](const RunFigures& r) { return r.filesArchived + " / " + r.archiveErrors; });
    row(runs, "orderly stop took",
        [](const RunFigures& r) { return format("%.1f s", r.stopSeconds); });
    row(runs, "peak RSS (VmHWM)", [](const RunFigures& r) { return mib(r.peakRssKb); });
    row(runs, "dispatcher's longest pause", [](const RunFigures& r) {
        return r.longestPauseMs < 0 ? std::string("n/a") : format("%.0f ms", r.longestPauseMs);
    });
    row(runs, "server CPU (load generator CPU)", [](const RunFigures& r) {
        return format("%.1f s (%.1f s)", r.cpuSeconds, r.load.senderCpuSeconds);
    });
    row(runs, "server exit status", [](const RunFigures& r) { return format("%d", r.exitStatus); });
    for (const RunFigures& r : runs) {
        if (!r.error.empty())
            std::printf("  %s: did not run: %s\n", r.name.c_str(), r.error.c_str());
        for (const std::string& n : r.notes) std::printf("  %s: %s\n", r.name.c_str(), n.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (!testutil::FakeClockFile::available()) {
        std::fprintf(stderr, "midnight_bench: %s missing (Debian package libfaketime)\n",
                     testutil::FakeClockFile::kLibrary);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf(
        "midnight_bench: %s\n  %u senders, %u MiB of the 12th each (-fs %u), %.0f messages/s "
        "of %u bytes from %.0f s before midnight to %.0f s after, port %u\n",
        o.binary.c_str(), o.senders, o.megabytes, o.fsKb, o.rate, o.size, o.before, o.after,
        o.port);

    std::vector<RunFigures> runs;
    if (o.baseline) runs.push_back(runNight(o, false, "baseline"));
    if (o.yesterday && !throughput::gInterrupted.load())
        runs.push_back(runNight(o, true, "yesterday"));
    printTable(o, runs);

    // The targets; "n/a" where a run or a figure is missing, which fails nothing.
    int failed = 0, unjudged = 0;
    auto target = [&](const std::string& what, int verdict) {  // 1 pass, 0 fail, -1 n/a
        std::printf("%-4s %s\n",
                    verdict > 0    ? "PASS"
                    : verdict == 0 ? "FAIL"
                                   : "n/a",
                    what.c_str());
        failed += verdict == 0;
        unjudged += verdict < 0;
    };
    std::printf("\n");
    for (const RunFigures& r : runs) {
        target("zero loss, " + r.name, r.lossless());
        target("no line but the load's and the day before's, " + r.name, r.onlyTheirLines());
        target("every archive identical to its source, nothing left unarchived, " + r.name,
               r.archivesRight());
        target("dispatcher's longest pause < 100 ms, " + r.name,
               r.ran && r.longestPauseMs >= 0 ? r.longestPauseMs < 100 : -1);
    }
    const RunFigures* base = nullptr;
    const RunFigures* night = nullptr;
    for (const RunFigures& r : runs) (r.name == "baseline" ? base : night) = &r;
    if (base && night && base->peakRssKb > 0 && night->peakRssKb > 0) {
        const double ratio =
            static_cast<double>(night->peakRssKb) / static_cast<double>(base->peakRssKb);
        target(format("peak RSS with yesterday <= 1.3 x baseline + 64 MiB (%s vs %s, %.2f x)",
                      mib(night->peakRssKb).c_str(), mib(base->peakRssKb).c_str(), ratio),
               static_cast<double>(night->peakRssKb) <=
                   1.3 * static_cast<double>(base->peakRssKb) + 65536);
    } else {
        target("peak RSS with yesterday <= 1.3 x baseline + 64 MiB (needs both runs)", -1);
    }
    std::printf("midnight_bench: %s", failed ? "FAIL" : "PASS");
    if (unjudged) std::printf(" (n/a: %d)", unjudged);
    std::printf("\n");
    return failed ? 1 : 0;
}
