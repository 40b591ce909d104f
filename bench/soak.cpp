// Soak run: the real server under a steady moderate load from many senders while its wall
// clock (libfaketime) crosses two midnights, killed with SIGKILL and started again on the same
// output directory at 60 % of the run, then SIGTERM. Afterwards every message must be on disk
// or in an archive exactly once and in order, and the server's RSS and open descriptors must
// not have grown. Prints the figures; exits 1 when a check fails.
//
//   soak [--seconds 180] [--rate 2000] [--senders 50] [--fs 128] [--no-kill] [--keep]
//
// The kill comes when the server has read everything sent (its queue empty, and 150 ms more),
// and the senders wait while it starts again: every message must then be there.
//
// Sender s (0-based) sends from 127.0.0.(2+s) to 127.0.0.1 the texts "soak s=<s> n=<n> ...",
// n counting up from 0. The clock: for the first half of the run it is the real clock moved to
// a quarter of the run before midnight of 11 Dec 2026; at half time it jumps to a quarter of
// the run before the next midnight. So day 11's files are archived at the first midnight, day
// 12's at the second, day 13's stay as they are.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

namespace {

using testutil::FakeClockFile;
using testutil::ServerProcess;
using testutil::UdpSender;

struct Options {
    double seconds = 180;
    double rate = 2000;  // messages per second, all senders together
    int senders = 50;
    int fileKilobytes = 128;
    bool kill = true;
    bool keep = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "soak: %s\nusage: soak [--seconds S (20..1800)] [--rate R (1..50000)] "
                 "[--senders N (1..200)] [--fs KB] [--no-kill] [--keep]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> double {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return std::atof(argv[++i]);
        };
        if (a == "--seconds")
            o.seconds = value();
        else if (a == "--rate")
            o.rate = value();
        else if (a == "--senders")
            o.senders = static_cast<int>(value());
        else if (a == "--fs")
            o.fileKilobytes = static_cast<int>(value());
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--no-kill")
            o.kill = false;
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.seconds < 20 || o.seconds > 1800) usage("--seconds out of range");
    if (o.rate < 1 || o.rate > 50000) usage("--rate out of range");
    if (o.senders < 1 || o.senders > 200) usage("--senders out of range");
    if (o.fileKilobytes < 1 || o.fileKilobytes > 2097151) usage("--fs out of range");
    return o;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fewest of a few readings: a log file is open only while a pass writes it.
long openFds(pid_t pid) {
    long fewest = -1;
    for (int i = 0; i < 5; ++i) {
        const long n = testutil::openDescriptors(pid);
        if (fewest < 0 || n < fewest) fewest = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fewest;
}

struct SenderResult {
    long found = 0, missing = 0, duplicated = 0, outOfOrder = 0, foreign = 0;
};

// The sender's files in date, then number order (.csv.gz unpacked), line by line.
SenderResult check(const std::string& dir, int sender, long sent, std::string& problems) {
    const std::vector<std::string> files = testutil::senderLogFiles(dir);
    for (const std::string& n : testutil::listNames(dir)) {
        if (std::find(files.begin(), files.end(), n) == files.end())
            problems += " " + dir + "/" + n + ": not a log file name\n";
    }
    std::string all;
    try {
        all = testutil::readSenderLog(dir);
    } catch (const std::exception& e) {
        problems += " " + std::string(e.what()) + ": not a complete gzip file\n";
    }
    SenderResult r;
    std::vector<int> seen(static_cast<size_t>(sent), 0);
    const std::string prefix = "soak s=" + std::to_string(sender) + " n=";
    long last = -1;
    std::string rest;
    for (const std::string& line : testutil::splitCrLf(all, &rest)) {
        // DD-MM-YYYY;HH:MM;address;text
        size_t text = 0;
        for (int field = 0; field < 3 && text != std::string::npos; ++field) {
            const size_t semicolon = line.find(';', text);
            text = semicolon == std::string::npos ? semicolon : semicolon + 1;
        }
        if (text == std::string::npos || line.compare(text, prefix.size(), prefix) != 0) {
            ++r.foreign;
            continue;
        }
        const long n = std::atol(line.c_str() + text + prefix.size());
        if (n < 0 || n >= sent) {
            ++r.foreign;
            continue;
        }
        ++r.found;
        if (seen[static_cast<size_t>(n)]++ > 0) ++r.duplicated;
        if (n <= last) ++r.outOfOrder;
        last = n;
    }
    if (!rest.empty()) problems += " " + dir + ": bytes after the last line end\n";
    for (int s : seen) r.missing += s == 0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (!FakeClockFile::available()) {
        std::fprintf(stderr, "soak: %s missing (Debian package libfaketime)\n",
                     FakeClockFile::kLibrary);
        return 2;
    }
    testutil::TempDir work("/tmp/brindleaf-soak-");
    const std::string& dir = work.path();
    const std::string logs = dir + "/logs";
    const unsigned short port = testutil::pickUdpPort(0);

    const time_t midnight1 = testutil::localTimeOf(2026, 12, 12, 0, 0, 0);
    const time_t midnight2 = testutil::localTimeOf(2026, 12, 13, 0, 0, 0);
    const time_t quarter = static_cast<time_t>(o.seconds / 4);
    FakeClockFile clock(dir + "/clock");
    clock.setNow(midnight1 - quarter);
    std::unique_ptr<ServerProcess> server;
    auto start = [&]() -> bool {
        testutil::ScopedEnv env;
        clock.preload(env);
        server.reset(new ServerProcess(
            {"-p", std::to_string(port), "-od", logs, "-fs", std::to_string(o.fileKilobytes)},
            dir));
        if (server->waitListening(port, 60000)) return true;
        std::fprintf(stderr, "soak: the server did not start:\n%s", server->err().c_str());
        return false;
    };
    if (!start()) return 1;
    pid_t pid = server->pid();

    std::vector<std::unique_ptr<UdpSender>> senders;
    try {
        for (int s = 0; s < o.senders; ++s)
            senders.emplace_back(new UdpSender("127.0.0." + std::to_string(2 + s), port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: sender: %s\n", e.what());
        return 2;
    }

    const long rssStart = testutil::vmRssKb(pid), fdsStart = openFds(pid);
    std::vector<long> sent(static_cast<size_t>(o.senders), 0);
    long total = 0, sendErrors = 0;
    long rssHalf = -1, rssPeak = rssStart;
    bool jumped = false, killed = !o.kill;
    std::string killedErr;
    int killedStatus = 128 + SIGKILL;
    const auto t0 = std::chrono::steady_clock::now();
    std::string text;
    double nextSample = 0;
    std::printf("soak: %d senders, %.0f msg/s, %.0f s, -fs %d, port %u, in %s\n", o.senders, o.rate,
                o.seconds, o.fileKilobytes, port, dir.c_str());
    std::printf("  t(s)  server clock          sent     RSS kB  fds\n");
    for (;;) {
        const double t = since(t0);
        if (t >= o.seconds) break;
        if (!jumped && t >= o.seconds / 2) {
            clock.setNow(midnight2 - quarter);
            jumped = true;
        }
        if (!killed && t >= o.seconds * 0.6) {
            // Everything sent has been read: a kill now may lose nothing.
            server->waitQueueEmpty(port, 30000);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            killedStatus = server->stop(SIGKILL);
            killedErr = server->err();
            const auto down = std::chrono::steady_clock::now();
            if (!start()) return 1;
            pid = server->pid();
            std::printf("  %4.0f  killed with SIGKILL, started again (%.2f s)\n", t, since(down));
            killed = true;
        }
        if (t >= nextSample) {
            const long rss = testutil::vmRssKb(pid);
            rssPeak = std::max(rssPeak, rss);
            if (rssHalf < 0 && t >= o.seconds / 2) rssHalf = rss;
            const time_t serverNow = clock.now();
            char when[32];
            struct tm local;
            localtime_r(&serverNow, &local);
            std::strftime(when, sizeof when, "%d-%m-%Y %H:%M:%S", &local);
            std::printf("  %4.0f  %s  %8ld  %8ld  %3ld\n", t, when, total, rss, openFds(pid));
            std::fflush(stdout);
            nextSample += 10;
        }
        const long due = static_cast<long>(t * o.rate);
        while (total < due) {
            const auto s = static_cast<size_t>(total % o.senders);
            text = "soak s=" + std::to_string(s) + " n=" + std::to_string(sent[s]) + " " +
                   std::string(static_cast<size_t>(total % 61), '.');
            if (!senders[s]->send(text)) ++sendErrors;
            ++sent[s];
            ++total;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    senders.clear();
    server->waitQueueEmpty(port, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rssEnd = testutil::vmRssKb(pid), fdsEnd = openFds(pid);
    rssPeak = std::max(rssPeak, rssEnd);
    const unsigned long drops = server->socketRow(port).drops;
    const int status = server->stop(SIGTERM, 60000);

    // The results.
    long found = 0, missing = 0, duplicated = 0, outOfOrder = 0, foreign = 0;
    std::string problems;
    for (int s = 0; s < o.senders; ++s) {
        const std::string sdir = logs + "/127.0.0." + std::to_string(2 + s);
        SenderResult r = check(sdir, s, sent[static_cast<size_t>(s)], problems);
        found += r.found;
        missing += r.missing;
        duplicated += r.duplicated;
        outOfOrder += r.outOfOrder;
        foreign += r.foreign;
    }
    // Days 11 and 12 archived, day 13 not; no temporary archive left.
    long archives[3] = {0, 0, 0}, plain[3] = {0, 0, 0}, leftovers = 0;
    for (const std::string& group : testutil::listNames(logs)) {
        for (const std::string& n : testutil::listNames(logs + "/" + group)) {
            const bool gz = n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0;
            if (n.find(".tmp") != std::string::npos) ++leftovers;
            for (int d = 0; d < 3; ++d) {
                if (n.compare(0, 11, "log" + std::to_string(11 + d) + "122026") == 0)
                    ++(gz ? archives : plain)[d];
            }
        }
    }
    const std::string serverErr = killedErr + server->err();

    std::printf("\nmessages: sent %ld, found %ld, missing %ld, duplicated %ld, out of order %ld",
                total, found, missing, duplicated, outOfOrder);
    std::printf(", foreign lines %ld; send errors %ld; kernel drops %lu\n", foreign, sendErrors,
                drops);
    std::printf(
        "files: day 11 %ld archives / %ld plain, day 12 %ld / %ld, day 13 %ld / %ld, "
        "temporary left %ld\n",
        archives[0], plain[0], archives[1], plain[1], archives[2], plain[2], leftovers);
    std::printf("RSS kB: start %ld, half time %ld, end %ld, peak %ld\n", rssStart, rssHalf, rssEnd,
                rssPeak);
    std::printf("open descriptors: start %ld, end %ld\n", fdsStart, fdsEnd);
    if (o.kill) std::printf("killed server's status %d\n", killedStatus);
    std::printf("server exit status %d%s; stderr: %s\n", status,
                server->killedAfterTimeout() ? " (killed: no exit within 60 s of SIGTERM)" : "",
                serverErr.empty() ? "(empty)" : ("\n" + serverErr).c_str());

    // Flat: the second half (the buffers are at their steady size by then) adds at most a
    // tenth and 2 MiB.
    const bool rssFlat = rssHalf > 0 && rssEnd <= rssHalf + rssHalf / 10 + 2048;
    const bool ok = missing == 0 && duplicated == 0 && outOfOrder == 0 && foreign == 0 &&
                    (!o.kill || killedStatus == 128 + SIGKILL) && problems.empty() && status == 0 &&
                    serverErr.empty() && fdsEnd == fdsStart && rssFlat && archives[0] > 0 &&
                    plain[0] == 0 && archives[1] > 0 && plain[1] == 0 && archives[2] == 0 &&
                    plain[2] > 0 && leftovers == 0;
    if (!problems.empty()) std::printf("problems:\n%s", problems.c_str());
    std::printf("%s\n", ok ? "soak: PASS" : "soak: FAIL");
    if (o.keep || !ok) {
        // The server's own output beside its files.
        testutil::writeFile(dir + "/server.out", server->out());
        testutil::writeFile(dir + "/server.err", serverErr);
        work.keep();
        std::printf("kept %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
