// Throughput benchmark: offers a bounded syslog load over loopback to the real server and to a
// bare receiver that only counts datagrams, and prints what each took in, what it lost and what
// it cost. It prints figures and asserts nothing.
//
//   throughput_bench --rate 400k --seconds 5        # both targets, 4 senders, 200-byte texts
//   throughput_bench --rate 0 --count 500000 --mode server --keep
//   throughput_bench --sweep                        # highest zero-loss rate of each target
//   throughput_bench --mode server --compare old/brindleaf  # this build beside another one
//   throughput_bench --mode server --compare-config stats.xml  # the same build with a config
//
// Each datagram reads "<13>bench s=3 seq=0000012345 xxxx..." so that the server's files can be
// checked line by line: sender s sends from 127.0.0.(2+s), its seq counts up from 0. With
// --hosts N a syslog header names one of N hosts (see TextLayout), for a server that files by
// host name:
//   throughput_bench --mode server --rate 400k --hosts 1000 --config address.xml
//       --compare-config hostname.xml
//
// The parts: load (the senders), run (the targets and one run against one), readback (the
// server's files checked line by line), report (the tables).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/files.h"
#include "throughput/common.h"
#include "throughput/report.h"
#include "throughput/run.h"

using namespace throughput;

namespace {

// Only sets the shared flag. The run loop checks it after each target and stops, and the figures
// gathered so far are still printed.
void onInterrupt(int) {
    gInterrupted.store(true);
}

// "400k" -> 400000, "1M" -> 1000000, "1.5m" -> 1500000.
bool parseRate(const char* s, double& out) {
    // strtod takes the number and any decimals, and a single k or m suffix then scales it. For
    // example, "400k" gives 400 with end on 'k', so v becomes 400000 and end moves to the
    // terminator. Anything after the suffix, or an overflow reported through errno, fails.
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || end == s || v < 0) return false;
    if (*end == 'k' || *end == 'K') {
        v *= 1e3;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        v *= 1e6;
        ++end;
    }
    if (*end != '\0') return false;
    out = v;
    return true;
}

// Plain count, or with K / M meaning KiB / MiB.
bool parseBytes(const char* s, uint64_t& out) {
    // Also used for plain counts such as --senders and --port. "16M" gives 16 << 20 = 16777216.
    // The check on a leading '-' is needed because strtoull accepts a minus sign and negates the
    // value instead of failing.
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || end == s || *s == '-') return false;
    if (*end == 'k' || *end == 'K') {
        v <<= 10;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        v <<= 20;
        ++end;
    }
    if (*end != '\0') return false;
    out = v;
    return true;
}

// Count with optional k / M (decimal), for --count.
bool parseCount(const char* s, uint64_t& out) {
    // Goes through parseRate, so "2.5k" is accepted as 2500 while "1.5" is rejected because it is
    // not a whole number.
    double v = 0;
    if (!parseRate(s, v) || v != std::floor(v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

void usage(FILE* f) {
    fprintf(
        f,
        "usage: throughput_bench [options]\n"
        "  --senders N     sender addresses 127.0.0.2 ... (default 4)\n"
        "  --threads T     sending threads (default min(senders, 4))\n"
        "  --size BYTES    datagram size (default 200)\n"
        "  --rate R        total msgs/s, k and M allowed; 0 = flat out (default 0)\n"
        "  --seconds S     sending time per run (default 5, 3 per sweep step)\n"
        "  --count C       datagrams per sender (stops at C or S, whichever first)\n"
        "  --port P        UDP port on 127.0.0.1 (default 15514)\n"
        "  --rcvbuf BYTES  the bare receiver's SO_RCVBUF, K and M allowed (default 16M, as the "
        "server)\n"
        "  --bare-nice N   the bare receiver's nice value (default 0; the server asks for -10)\n"
        "  --mode M        server, bare or both (default both)\n"
        "  --transport T   udp, tcp or both (default udp): the server's load over UDP, over TCP\n"
        "                  (one connection per sender, octet-counted frames; \"server-tcp\"),\n"
        "                  or both in one run; the bare receiver and --compare are UDP only\n"
        "                  tls: over TLS (the same frames, a session per connection, a\n"
        "                  certificate made for the run; \"server-tls\"); tcp,tls: both\n"
        "  --sweep         find each target's highest rate with zero loss\n"
        "  --sweep-min R   first sweep rate (default 50k)\n"
        "  --sweep-max R   last sweep rate (default 1M)\n"
        "  --binary PATH   the server (default %s)\n"
        "  --compare PATH  run the server target again with this binary, shown beside --binary\n"
        "  --config FILE   the server's config.xml (its -p and -od still come from here)\n"
        "  --compare-config FILE  the compare run's config.xml; without --compare, --binary\n"
        "                  runs again with it\n"
        "  --fs KB         the server's file cut size (-fs)\n"
        "  --keep          keep the server's output directory\n"
        "  --per-sender    print the server's figures per sender\n"
        "  --hosts N       a syslog header in each text naming one of N hosts h00000...\n"
        "                  (RFC 5424 from even senders, RFC 3164 from odd; each sender goes\n"
        "                  round all N): for a config with directory_by hostname\n",
        testutil::binaryPath().c_str());
}

// Walks argv once. The value lambda consumes the next argument by advancing i, or fails when there
// is none. Each option sets okv from its own range check. A field may already hold a rejected
// value, but parseArgs then returns false, so that value is never used. Checks that involve more
// than one option come after the loop, so the order of options does not matter.
bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char*& v) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        uint64_t u = 0;
        double d = 0;
        bool okv = true;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--senders") {
            okv = value(v) && parseBytes(v, u) && u >= 1 && u <= kMaxSenders;
            o.senders = static_cast<unsigned>(u);
        } else if (a == "--threads") {
            okv = value(v) && parseBytes(v, u) && u >= 1 && u <= 64;
            o.threads = static_cast<unsigned>(u);
        } else if (a == "--size") {
            okv = value(v) && parseBytes(v, u) && u >= 40 && u <= 65000;
            o.size = static_cast<size_t>(u);
        } else if (a == "--rate") {
            okv = value(v) && parseRate(v, d) && d <= 1e8;
            o.rate = d;
        } else if (a == "--seconds") {
            okv = value(v) && parseRate(v, d) && d > 0 && d <= kMaxSeconds;
            o.seconds = d;
        } else if (a == "--count") {
            okv = value(v) && parseCount(v, u) && u >= 1 && u <= kMaxCount;
            o.count = u;
        } else if (a == "--port") {
            okv = value(v) && parseBytes(v, u) && u >= 1 && u <= 65535;
            o.port = static_cast<uint16_t>(u);
        } else if (a == "--bare-nice") {
            okv = value(v);
            // No range check here: atoi turns non-numeric text into 0.
            o.bareNice = okv ? std::atoi(v) : 0;
        } else if (a == "--rcvbuf") {
            okv = value(v) && parseBytes(v, u) && u >= 1024 && u <= (1u << 30);
            o.rcvbuf = static_cast<int>(u);
        } else if (a == "--mode") {
            okv = value(v);
            // One word sets both flags. "both" sets both of them, and an unknown word leaves both
            // false, which fails okv.
            std::string m = okv ? v : "";
            o.runBare = m == "bare" || m == "both";
            o.runServer = m == "server" || m == "both";
            okv = okv && (o.runBare || o.runServer);
        } else if (a == "--transport") {
            okv = value(v);
            // "both" means udp and tcp. "tcp,tls" means tcp and tls without udp. "tls" alone turns
            // udp off, so it gives no UDP targets, the bare one included.
            std::string t = okv ? v : "";
            o.udp = t == "udp" || t == "both";
            o.tcp = t == "tcp" || t == "both" || t == "tcp,tls";
            o.tls = t == "tls" || t == "tcp,tls";
            okv = okv && (o.udp || o.tcp || o.tls);
        } else if (a == "--sweep") {
            o.sweep = true;
        } else if (a == "--sweep-min") {
            okv = value(v) && parseRate(v, d) && d >= 1000;
            o.sweepMin = d;
        } else if (a == "--sweep-max") {
            okv = value(v) && parseRate(v, d) && d >= 1000;
            o.sweepMax = d;
        } else if (a == "--binary") {
            okv = value(v);
            if (okv) o.binary = v;
        } else if (a == "--compare") {
            okv = value(v);
            if (okv) o.compare = v;
        } else if (a == "--config") {
            okv = value(v);
            if (okv) o.config = v;
        } else if (a == "--compare-config") {
            okv = value(v);
            if (okv) o.compareConfig = v;
        } else if (a == "--fs") {
            okv = value(v) && parseBytes(v, u) && u >= 1 && u <= 2097151;
            o.fsKb = static_cast<long>(u);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--per-sender") {
            o.perSender = true;
        } else if (a == "--hosts") {
            okv = value(v) && parseBytes(v, u) && u >= 1 && u <= kMaxHosts;
            o.hosts = static_cast<unsigned>(u);
        } else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            usage(stderr);
            return false;
        }
        if (!okv) {
            fprintf(stderr, "bad value for %s\n", a.c_str());
            return false;
        }
    }
    if ((o.tcp || o.tls) && !o.runServer) {
        fprintf(stderr, "--transport tcp needs the server target (--mode server or both)\n");
        return false;
    }
    if ((!o.compare.empty() || !o.compareConfig.empty()) && !o.runServer) {
        fprintf(stderr, "--compare needs the server target (--mode server or both)\n");
        return false;
    }
    // The text must hold the head up to seqAt, then the ten sequence digits and a space. readback
    // parses exactly that. The layout used is the last sender's, under the chosen host count.
    if (o.size < layoutFor(o.senders - 1, o.hosts).seqAt + 11) {
        fprintf(stderr, "--size is too small for the header and the sequence number\n");
        return false;
    }
    if (o.sweepMax < o.sweepMin) {
        fprintf(stderr, "--sweep-max is below --sweep-min\n");
        return false;
    }
    return true;
}

// Replaces `path` by its absolute form; false (with a message) when it is not an executable.
bool absoluteServer(std::string& path) {
    // realpath with a null buffer allocates the result, which is freed on both paths. The errno
    // shown comes from whichever of realpath or access failed.
    char* full = realpath(path.c_str(), nullptr);
    if (!full || access(full, X_OK) != 0) {
        fprintf(stderr, "server binary %s: %s\n", path.c_str(), strerror(errno));
        free(full);
        return false;
    }
    path = full;
    free(full);
    return true;
}

}  // namespace

// When started with kChildFlag and exactly four more arguments, the process runs as the bare
// receiver instead of the benchmark. atoi turns bad text into 0.
int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], kChildFlag) == 0)
        return bareReceiverMain(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                                std::atoi(argv[4]), std::atoi(argv[5]));

    Options opt;
    // Exit status 2 is for bad options or a bad binary, 1 for a setup failure or a failed run.
    if (!parseArgs(argc, argv, opt)) return 2;
    // A server starts in its run directory: a relative path would no longer hold there.
    if (opt.runServer && !absoluteServer(opt.binary)) return 2;
    if (!opt.compare.empty() && !absoluteServer(opt.compare)) return 2;
    // Without a count the run is timed; with one, the time cap still bounds it.
    double seconds =
        opt.seconds > 0 ? opt.seconds : (opt.count > 0 ? kMaxSeconds : (opt.sweep ? 3.0 : 5.0));
    // sa is zeroed, so SA_RESTART is not set.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Ignoring SIGPIPE makes a write to a closed TCP connection fail with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    const char* tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/brindleaf-bench.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own writable buffer.
    // root then names the created directory.
    if (!mkdtemp(&root[0])) {
        perror("mkdtemp");
        return 1;
    }

    // The thread figure mirrors the default. With no --threads it is min(senders, 4); otherwise
    // the given count is capped at the number of senders.
    printf(
        "throughput_bench: %u senders (127.0.0.2..%s) in %u threads, %zu-byte datagrams, "
        "port %u, bare SO_RCVBUF %d nice %d, %s\n",
        opt.senders, senderAddress(opt.senders - 1).c_str(),
        opt.threads ? std::min(opt.threads, opt.senders) : std::min(opt.senders, 4u), opt.size,
        opt.port, opt.rcvbuf, opt.bareNice, opt.binary.c_str());
    if (opt.hosts > 0) printf("hosts: %u, h00000.. (RFC 5424 and 3164 headers)\n", opt.hosts);
    if (!opt.config.empty()) printf("config: %s\n", opt.config.c_str());
    if (!opt.compare.empty()) printf("compare: %s\n", opt.compare.c_str());
    if (!opt.compareConfig.empty()) printf("compare config: %s\n", opt.compareConfig.c_str());
    if (opt.count > 0)
        printf("each run: %" PRIu64 " per sender, at most %.0f s\n", opt.count, seconds);
    else
        printf("each run: %.1f s of sending\n", seconds);
    fflush(stdout);

    // Targets run in this order: bare, server, compare, server-tcp, server-tls. The default Target
    // is added only for bare mode. The last two fields select TCP and TLS, as the server-tcp and
    // server-tls entries show.
    std::vector<Target> targets;
    if (opt.runBare && opt.udp) targets.push_back(Target{});
    if (opt.runServer && opt.udp)
        targets.push_back({Target::Kind::Server, "server", opt.binary, opt.config, false, false});
    // With --compare-config alone, the compare run reuses --binary. With --compare alone, it
    // reuses --config. This target is added only when UDP is on.
    if ((!opt.compare.empty() || !opt.compareConfig.empty()) && opt.udp)
        targets.push_back(
            {Target::Kind::Server, "compare", opt.compare.empty() ? opt.binary : opt.compare,
             opt.compareConfig.empty() ? opt.config : opt.compareConfig, false, false});
    if (opt.runServer && opt.tcp)
        targets.push_back(
            {Target::Kind::Server, "server-tcp", opt.binary, opt.config, true, false});
    if (opt.runServer && opt.tls)
        targets.push_back(
            {Target::Kind::Server, "server-tls", opt.binary, opt.config, false, true});
    // Run numbers continue across targets. Single runs are numbered from 1, and the sweep receives
    // the counter itself.
    int runNo = 0;
    int rc = 0;
    // A sweep ignores --rate and steps from --sweep-min to --sweep-max for each target in turn.
    // This loop does not check for an interrupt between targets, and the table comes only after
    // all of them.
    if (opt.sweep) {
        std::vector<SweepResult> results;
        for (const Target& t : targets) {
            printf("sweep %s from %.0f to %.0f msgs/s:\n", targetName(t), opt.sweepMin,
                   opt.sweepMax);
            results.push_back(sweep(opt, t, seconds, opt.count, root, runNo, printStep));
        }
        printSweep(results);
    } else {
        std::vector<RunResult> runs;
        for (const Target& t : targets) {
            runs.push_back(runOnce(opt, t, opt.rate, seconds, opt.count, root, ++runNo));
            // A failed run sets the exit status but does not stop the remaining targets.
            if (!runs.back().ok) rc = 1;
            // An interrupt skips the remaining targets. The runs already done still reach the
            // table.
            if (gInterrupted.load()) break;
        }
        printTable(opt, runs);
    }
    if (gInterrupted.load()) printf("interrupted: the figures cover what ran until then\n");
    // The work directory is removed unless --keep was given, also after an interrupt, so the
    // server's output is gone by then.
    if (opt.keep)
        printf("work directory kept: %s\n", root.c_str());
    else
        testutil::removeTree(root);
    return rc;
}
