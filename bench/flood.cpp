// A flood beside quiet senders on a small disk: one sender at --flood-rate datagrams a second
// of --size bytes, --quiet senders at --quiet-rate each, into a tmpfs of --disk-mb (mounted
// for the run; root), for --seconds. Then, as an operator would: the flood stops, the
// flooder's files are removed by hand, the quiet senders go on for --after seconds, the
// server is killed (SIGKILL) and started again, and stopped in order; then the flooder's files
// are removed once more (what they took of the room again) and one more start and stop writes
// what the journal still held. The table shows, for a
// run with limits (directory_day_mb --day-mb) and one without, what each kind of sender sent
// and found in its files, what was dropped and counted, the server's peak RSS, and the lines
// its journal told. It prints figures and asserts nothing.
//
//   flood_bench                                   # 40,000/s of 1 KB, 64 MB, 3 quiet at 100/s
//   flood_bench --seconds 5 --after 5             # shorter
//   flood_bench --mode limits --day-mb 8 --rate-limit 5000   # with sender_rate as well
//
// The flooder sends from 127.0.0.9, the quiet senders from 127.0.0.2, 127.0.0.3, ... (the
// test kit's steady load, "<13>load s=S n=..."), all to 127.0.0.1.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files/MemoryBound.h"
#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/procfs.h"
#include "kit/server.h"

namespace {

// Defaults match the usage text printed for --help; parse overwrites them from the command line.
struct Options {
    unsigned diskMb = 64;
    double floodRate = 40000;
    unsigned size = 1024;
    unsigned quiet = 3;
    double quietRate = 100;  // each
    double seconds = 20;     // of flood
    double after = 10;       // quiet senders alone, after the flooder's files went
    unsigned dayMb = 8;
    unsigned rateLimit = 0;  // sender_rate of the run with limits; 0: none
    std::string mode = "both";
    unsigned short port = 15540;
};

// One run's figures, one column of the table that print writes.
struct Outcome {
    std::string name;
    uint64_t floodSent = 0, floodInFiles = 0;
    uint64_t quietSent = 0, quietPresent = 0, quietLost = 0, quietBroken = 0;
    // The same tally as quietPresent and quietLost, but taken after the third start has written
    // what the journal still held.
    uint64_t quietPresentLater = 0, quietLostLater = 0;
    uint64_t limitedRate = 0, limitedDay = 0, linesDropped = 0;
    long peakRssKb = 0;
    // Exit statuses of the SIGKILL stop and of the second start's SIGTERM stop; -1 until set.
    int firstStopStatus = -1, lastStopStatus = -1;
    std::vector<std::string> journalLines;
    std::vector<std::string> limitLines;
    // Seconds from the flooder's files going to the server's stderr showing " again; the "; stays
    // 0 when stderr never showed that the journal could not write.
    double journalOutSeconds = 0;
};

// Lines of text that contain what anywhere, kept in their order.
std::vector<std::string> linesWith(const std::string& text, const char* what) {
    std::vector<std::string> out;
    for (const std::string& line : testutil::splitLines(text))
        if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
}

// Runs the whole scenario once in its own temporary directory, tmpfs and configuration: flood and
// quiet load, removal of the flooder's files, a SIGKILL, a restart stopped with SIGTERM, a second
// removal and a third start, then tallies of the quiet senders' files.
Outcome runOnce(const Options& o, bool limits) {
    Outcome r;
    r.name = limits ? "limits" : "no limits";
    testutil::TempDir work("/tmp/brindleaf-flood-");
    testutil::SmallDisk disk(work.file("disk"), "size=" + std::to_string(o.diskMb) + "m,mode=0755");
    // Without the mount there is no small disk to fill, so the program exits with status 2.
    if (!disk.mounted()) {
        std::fprintf(stderr, "flood_bench: cannot mount a tmpfs: %s\n", disk.why().c_str());
        std::exit(2);
    }
    const std::string output = disk.file("logs");
    std::string settings = "<output_dir>" + output + "</output_dir><port>" +
                           std::to_string(o.port) +
                           "</port><stats_file>stats.prom</stats_file>"
                           "<stats_interval>3600</stats_interval>";
    // Only the run with limits gets directory_day_mb, and sender_rate only when --rate-limit is
    // non-zero.
    if (limits) {
        settings += "<directory_day_mb>" + std::to_string(o.dayMb) + "</directory_day_mb>";
        if (o.rateLimit)
            settings += "<sender_rate>" + std::to_string(o.rateLimit) + "</sender_rate>";
    }
    testutil::writeFile(work.file("config.xml"), "<settings>" + settings + "</settings>\n");

    std::vector<uint64_t> sent;
    std::string firstErr;
    {
        // The first server lives in this block, so its process object goes once it has been
        // killed; firstErr keeps its stderr for later.
        testutil::ServerProcess server({}, work.path());
        if (!server.waitListening(o.port)) {
            std::fprintf(stderr, "flood_bench: the server did not start: %s\n",
                         server.err().c_str());
            std::exit(2);
        }
        // The quiet senders share one total rate, quietRate times their count: 3 at 100/s give
        // 300/s.
        testutil::SteadyLoad quiet(o.port, o.quiet, o.quietRate * o.quiet, o.size);
        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> flooded{0};
        // The flooder paces by an absolute schedule: datagram n is due at begin plus n times
        // nsEach, 25,000 ns at 40,000/s, so a thread that falls behind sends back to back until it
        // catches up; a failed send does not advance n and is tried again at once.
        std::thread flooder([&] {
            testutil::UdpSender sender("127.0.0.9", o.port);
            // "<13>flood " is 10 bytes, so every datagram is exactly size bytes; parse's minimum
            // of 64 keeps size - 10 from wrapping.
            const std::string text = "<13>flood " + std::string(o.size - 10, 'F');
            const auto begin = std::chrono::steady_clock::now();
            const double nsEach = 1e9 / o.floodRate;
            while (flooding.load()) {
                const uint64_t n = flooded.load();
                std::this_thread::sleep_until(begin + std::chrono::nanoseconds(static_cast<int64_t>(
                                                          nsEach * static_cast<double>(n))));
                if (sender.send(text)) flooded.fetch_add(1);
            }
        });
        quiet.start();
        const auto sampleRss = [&] {
            r.peakRssKb = std::max(r.peakRssKb, testutil::vmRssKb(server.pid()));
        };
        // Peak RSS is sampled about every 100 ms while the flood lasts.
        for (double t = 0; t < o.seconds; t += 0.1) {
            platform::sleepMs(100);
            sampleRss();
        }
        // The flooder's loop ends at its next check of the flag; joining before the read makes
        // floodSent final.
        flooding.store(false);
        flooder.join();
        r.floodSent = flooded.load();
        // The operator frees the disk: the flooder's files go.
        for (const std::string& name : testutil::listNames(output + "/127.0.0.9"))
            unlink((output + "/127.0.0.9/" + name).c_str());
        // The wait applies only when stderr already shows that the journal could not write; then
        // the run waits, still sampling RSS, for the line saying it writes again, and measures how
        // long that took from the files' removal.
        const bool wasOut = server.err().find("journal: cannot write") != std::string::npos;
        const auto outSince = std::chrono::steady_clock::now();
        if (wasOut) {
            testutil::eventually(
                [&] {
                    sampleRss();
                    return server.err().find(" again; the ") != std::string::npos;
                },
                30000, 50);
            r.journalOutSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - outSince).count();
        }
        // Then the quiet senders go on alone for --after seconds.
        for (double t = 0; t < o.after; t += 0.1) {
            platform::sleepMs(100);
            sampleRss();
        }
        quiet.stop();
        // Waits for the port's queue to empty, then 200 ms more, before the figures are fetched.
        server.waitQueueEmpty(o.port, 5000);
        platform::sleepMs(200);
        const std::map<std::string, std::string> s =
            testutil::statsNow(server, work.file("stats.prom"));
        // Each counter is looked up by its full sample name, label included.
        r.limitedRate = testutil::sampleNumber(s, "brindleaf_limited_total{reason=\"rate\"}");
        r.limitedDay = testutil::sampleNumber(s, "brindleaf_limited_total{reason=\"day_limit\"}");
        r.linesDropped = testutil::sampleNumber(s, "brindleaf_lines_dropped_total");
        // Each quiet sender's count goes into sent, which outlives this block and the quiet load
        // with it.
        for (unsigned k = 0; k < quiet.senders(); ++k) sent.push_back(quiet.sent(k));
        // The kill gives the server no orderly stop; the next start runs on the same directory and
        // settings.
        r.firstStopStatus = server.stop(SIGKILL);
        firstErr = server.err();
    }
    testutil::ServerProcess next({}, work.path());
    next.waitListening(o.port);
    // The restarted server is stopped in order; its status is the second figure of the exit row.
    r.lastStopStatus = next.stop(SIGTERM, 120000);
    // Reads each quiet sender's file under its SteadyLoad address and compares it with the count
    // sent; repeated, out-of-order and foreign lines are summed as broken.
    const auto tallyQuiet = [&](uint64_t& present, uint64_t& lost, uint64_t& broken) {
        present = lost = broken = 0;
        for (unsigned k = 0; k < sent.size(); ++k) {
            const testutil::LoadTally tally = testutil::tallyLoad(
                testutil::readSenderLog(output + "/" + testutil::SteadyLoad::address(k)), k,
                sent[k]);
            present += tally.present;
            lost += tally.lost;
            broken += tally.duplicated + tally.outOfOrder + tally.foreign;
        }
    };
    tallyQuiet(r.quietPresent, r.quietLost, r.quietBroken);
    // Counted after the restart: the flooder's files were removed once already, so this counts
    // only lines written after that removal.
    r.floodInFiles = testutil::splitCrLf(testutil::readSenderLog(output + "/127.0.0.9")).size();
    // Whatever the restart could not write waits in the journal: with the flooder's files
    // gone once more, one more start writes it.
    for (const std::string& name : testutil::listNames(output + "/127.0.0.9"))
        unlink((output + "/127.0.0.9/" + name).c_str());
    std::string thirdErr;
    {
        // This start is only started and stopped; its stderr joins the others.
        testutil::ServerProcess third({}, work.path());
        third.waitListening(o.port);
        third.stop(SIGTERM, 120000);
        thirdErr = third.err();
    }
    // broken is added to the earlier count, so quietBroken covers both tallies.
    uint64_t broken = 0;
    tallyQuiet(r.quietPresentLater, r.quietLostLater, broken);
    r.quietBroken += broken;
    // All three starts' stderr are searched together, first to last.
    const std::string err = firstErr + next.err() + thirdErr;
    r.journalLines = linesWith(err, "journal:");
    // Limit lines are grouped by phrase, all of one phrase before the next, not in the order they
    // were written.
    for (const char* what : {"reached its limit", "takes lines again", "is over its rate"})
        for (const std::string& line : linesWith(err, what)) r.limitLines.push_back(line);
    for (uint64_t n : sent) r.quietSent += n;
    return r;
}

// Prints a header of the options, then one row per figure with a 34-character label and a
// 22-character column for each run, then each run's journal and limit lines.
void print(const Options& o, const std::vector<Outcome>& runs) {
    std::printf(
        "flood: 127.0.0.9 at %.0f/s of %u bytes for %.0f s; %u quiet senders at %.0f/s "
        "each; tmpfs of %u MB; then the flooder's files removed, %.0f s more, SIGKILL, "
        "a new start, SIGTERM\n\n",
        o.floodRate, o.size, o.seconds, o.quiet, o.quietRate, o.diskMb, o.after);
    std::printf("%-34s", "");
    for (const Outcome& r : runs) std::printf("%22s", r.name.c_str());
    std::printf("\n");
    // value is any callable from Outcome to string; the generic lambda takes each row's own one.
    const auto row = [&](const char* name, auto value) {
        std::printf("%-34s", name);
        for (const Outcome& r : runs) std::printf("%22s", value(r).c_str());
        std::printf("\n");
    };
    row("flooder: sent", [](const Outcome& r) { return std::to_string(r.floodSent); });
    row("flooder: lines in files at the end",
        [](const Outcome& r) { return std::to_string(r.floodInFiles); });
    row("flooder: dropped, day limit",
        [](const Outcome& r) { return std::to_string(r.limitedDay); });
    row("flooder: dropped or held, rate",
        [](const Outcome& r) { return std::to_string(r.limitedRate); });
    row("dropped past the memory bound",
        [](const Outcome& r) { return std::to_string(r.linesDropped); });
    row("quiet senders: sent", [](const Outcome& r) { return std::to_string(r.quietSent); });
    row("quiet: in files after the restart",
        [](const Outcome& r) { return std::to_string(r.quietPresent); });
    row("quiet: missing after the restart",
        [](const Outcome& r) { return std::to_string(r.quietLost); });
    row("quiet: missing after one more start",
        [](const Outcome& r) { return std::to_string(r.quietLostLater); });
    row("quiet: repeated or out of order",
        [](const Outcome& r) { return std::to_string(r.quietBroken); });
    // The same figure in every column: defaultBytes shifted right by 20, 268,435,456 bytes giving
    // 256.
    row("memory bound, MB",
        [](const Outcome&) { return std::to_string(MemoryBound::defaultBytes() >> 20); });
    row("peak RSS, MB", [](const Outcome& r) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", static_cast<double>(r.peakRssKb) / 1024.0);
        return std::string(b);
    });
    row("journal lines", [](const Outcome& r) { return std::to_string(r.journalLines.size()); });
    row("journal out, s (after the files went)", [](const Outcome& r) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", r.journalOutSeconds);
        return std::string(b);
    });
    row("exit after SIGKILL / restart stop", [](const Outcome& r) {
        return std::to_string(r.firstStopStatus) + " / " + std::to_string(r.lastStopStatus);
    });
    for (const Outcome& r : runs) {
        std::printf("\n%s: the journal's lines\n", r.name.c_str());
        for (const std::string& line : r.journalLines) std::printf("  %s\n", line.c_str());
        if (r.journalLines.empty()) std::printf("  (none)\n");
        std::printf("%s: the limits' lines\n", r.name.c_str());
        for (const std::string& line : r.limitLines) std::printf("  %s\n", line.c_str());
        if (r.limitLines.empty()) std::printf("  (none)\n");
    }
}

// Every option but --help takes the next argument as its value; a missing value or an unknown
// option returns false.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "usage: flood_bench [options]\n"
                "  --disk-mb N       the tmpfs (default 64)\n"
                "  --flood-rate R    the flooder's datagrams a second (default 40000)\n"
                "  --size BYTES      of every datagram (default 1024)\n"
                "  --quiet N         quiet senders (default 3)\n"
                "  --quiet-rate R    each quiet sender's datagrams a second (default 100)\n"
                "  --seconds S       of flood (default 20)\n"
                "  --after S         quiet senders alone after the files went (default 10)\n"
                "  --day-mb N        directory_day_mb of the run with limits (default 8)\n"
                "  --rate-limit R    sender_rate of the run with limits (default none)\n"
                "  --mode M          limits, none or both (default both)\n"
                "  --port P          UDP port on 127.0.0.1 (default 15540)\n");
            std::exit(0);
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--disk-mb") {
            // atoi and atof give 0 for text that is not a number, which the final check catches
            // only for size, quiet and flood-rate.
            o.diskMb = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--flood-rate") {
            o.floodRate = std::atof(v);
        } else if (a == "--size") {
            o.size = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--quiet") {
            o.quiet = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--quiet-rate") {
            o.quietRate = std::atof(v);
        } else if (a == "--seconds") {
            o.seconds = std::atof(v);
        } else if (a == "--after") {
            o.after = std::atof(v);
        } else if (a == "--day-mb") {
            o.dayMb = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--rate-limit") {
            o.rateLimit = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--mode") {
            o.mode = v;
        } else if (a == "--port") {
            o.port = static_cast<unsigned short>(std::atoi(v));
        } else {
            return false;
        }
    }
    // A size below 64, no quiet sender, a flood rate of zero or less, or a mode other than both,
    // limits or none make the options bad.
    return o.size >= 64 && o.quiet >= 1 && o.floodRate > 0 &&
           (o.mode == "both" || o.mode == "limits" || o.mode == "none");
}

}  // namespace

// Bad options exit with status 2; runs go in order, limits first, and print shows them as columns
// in that order.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "flood_bench: bad options (--help lists them)\n");
        return 2;
    }
    std::vector<Outcome> runs;
    // Each run mounts its own tmpfs and starts its own servers on the same port, one run after the
    // other.
    if (o.mode != "none") runs.push_back(runOnce(o, true));
    if (o.mode != "limits") runs.push_back(runOnce(o, false));
    print(o, runs);
    return 0;
}
