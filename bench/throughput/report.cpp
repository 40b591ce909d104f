/*
 * Turns the figures of finished benchmark runs into text on stdout. printTable keeps only the
 * successful runs as columns and builds each row as a label plus one cell per run from a small
 * lambda. It sizes every column to its widest cell or header, then prints the table, the cost
 * ratios between named targets, and each run's notes, kept output directory and optional
 * per-sender lines. printStep prints one line per sweep step, and printSweep sums up each target's
 * sweep; none of them keeps state between calls.
 */
#include "throughput/report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace throughput {

namespace {

// Writes one double through a 64-byte buffer: f must take exactly one double, and snprintf cuts
// off anything longer than 63 characters.
std::string fmt(const char* f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}
std::string fmtU(uint64_t v) {
    return std::to_string(v);
}

// Yields 0 when nothing was delivered, so ratio's y > 0 test prints "-" rather than dividing by
// zero; e.g. 2.0 s of CPU over 1,000,000 delivered gives 2e-6.
double cpuPerMessage(const RunResult& r) {
    return r.delivered ? r.cpuSeconds / static_cast<double>(r.delivered) : 0;
}

// With --compare: the compare binary's figures over the server's, for what a change is meant to
// move ("CPU per delivered message 0.91 x": the compare binary needs 9 % less).
void printRatios(const std::vector<RunResult>& runs) {
    // Looks runs up by target name; if several runs share a name, the last one in the list wins.
    const RunResult *server = nullptr, *compare = nullptr, *tcp = nullptr, *tls = nullptr;
    for (const RunResult& r : runs) {
        if (r.target.name == "server") server = &r;
        if (r.target.name == "compare") compare = &r;
        if (r.target.name == "server-tcp") tcp = &r;
        if (r.target.name == "server-tls") tls = &r;
    }
    // x over y as text, or "-" when the denominator is not positive; e.g. 1.82 us against 2.0 us
    // gives "0.91 x".
    auto ratio = [](double x, double y) { return y > 0 ? fmt("%.2f x", x / y) : std::string("-"); };
    // With --transport both: what a message costs over TCP against UDP (target: at most 1 x).
    if (server && tcp) {
        printf(
            "\nserver-tcp / server: CPU per delivered message %s, peak RSS %s, offered rate %s\n",
            ratio(cpuPerMessage(*tcp), cpuPerMessage(*server)).c_str(),
            ratio(static_cast<double>(tcp->maxRssKb), static_cast<double>(server->maxRssKb))
                .c_str(),
            ratio(tcp->offered(), server->offered()).c_str());
    }
    // With --transport tcp,tls: what a message costs over TLS against TCP (target: at most
    // 1.5 x).
    if (tcp && tls) {
        printf(
            "\nserver-tls / server-tcp: CPU per delivered message %s, peak RSS %s, offered rate "
            "%s\n",
            ratio(cpuPerMessage(*tls), cpuPerMessage(*tcp)).c_str(),
            ratio(static_cast<double>(tls->maxRssKb), static_cast<double>(tcp->maxRssKb)).c_str(),
            ratio(tls->offered(), tcp->offered()).c_str());
    }
    // The compare line needs both runs to have succeeded; the TCP and TLS lines above are printed
    // independently of it.
    if (!server || !compare) return;
    printf("\ncompare / server: CPU per delivered message %s, peak RSS %s, offered rate %s\n",
           ratio(cpuPerMessage(*compare), cpuPerMessage(*server)).c_str(),
           ratio(static_cast<double>(compare->maxRssKb), static_cast<double>(server->maxRssKb))
               .c_str(),
           ratio(compare->offered(), server->offered()).c_str());
}

}  // namespace

void printTable(const Options& opt, const std::vector<RunResult>& all) {
    // Failed runs get one line each here, ahead of the table, and no column of their own.
    std::vector<RunResult> runs;
    for (const RunResult& r : all) {
        if (r.ok)
            runs.push_back(r);
        else
            printf("%s: failed: %s\n", targetName(r.target), r.error.c_str());
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    // Calls cell once per kept run in order, so rows[k].second[i] belongs to runs[i]; the width
    // pass below relies on every row holding runs.size() cells.
    auto row = [&](const std::string& name, auto cell) {
        std::vector<std::string> cells;
        for (const RunResult& r : runs) cells.push_back(cell(r));
        rows.emplace_back(name, cells);
    };
    row("requested rate (msgs/s)", [](const RunResult& r) {
        return r.requested > 0 ? fmt("%.0f", r.requested) : std::string("flat out");
    });
    row("offered rate (msgs/s)", [](const RunResult& r) { return fmt("%.0f", r.offered()); });
    row("sending time (s)", [](const RunResult& r) { return fmt("%.2f", r.load.seconds); });
    row("sent", [](const RunResult& r) { return fmtU(r.load.sent); });
    row("delivered", [](const RunResult& r) { return fmtU(r.delivered); });
    row("loss %", [](const RunResult& r) { return fmt("%.3f", r.lossPercent()); });
    row("CPU us / delivered msg", [](const RunResult& r) {
        return r.delivered ? fmt("%.3f", r.cpuSeconds * 1e6 / static_cast<double>(r.delivered))
                           : std::string("-");
    });
    row("CPU s (user+sys)", [](const RunResult& r) { return fmt("%.3f", r.cpuSeconds); });
    row("bytes dirtied / delivered msg", [](const RunResult& r) {
        return r.delivered ? fmt("%.0f", static_cast<double>(r.dirtiedBytes) /
                                             static_cast<double>(r.delivered))
                           : std::string("-");
    });
    row("peak RSS (MiB)",
        [](const RunResult& r) { return fmt("%.1f", static_cast<double>(r.maxRssKb) / 1024.0); });
    row("receive buffer (KiB)", [](const RunResult& r) {
        return r.rcvbuf >= 0 ? fmt("%.0f", static_cast<double>(r.rcvbuf) / 1024.0)
                             : std::string("?");
    });
    row("socket drops", [](const RunResult& r) { return fmtU(r.socketDrops); });
    // What the kernel queued for the receiver; the server must write every one of them.
    row("taken in (sent - socket drops)", [](const RunResult& r) {
        // Clamps the drops to the sent count, so the unsigned subtraction cannot wrap when the
        // kernel counted more drops than this run sent.
        return fmtU(r.load.sent - std::min(r.socketDrops, r.load.sent));
    });
    row("taken in but not written", [](const RunResult& r) {
        if (!r.checked) return std::string("-");
        // Signed, so that more lines written than were taken in shows as a negative number rather
        // than a huge wrapped one; e.g. sent 1000, drops 10, delivered 985 gives 5.
        auto taken = static_cast<int64_t>(r.load.sent - std::min(r.socketDrops, r.load.sent));
        return std::to_string(taken - static_cast<int64_t>(r.delivered));
    });
    row("RcvbufErrors delta", [](const RunResult& r) {
        return r.rcvbufErrorsDelta >= 0 ? std::to_string(r.rcvbufErrorsDelta) : std::string("?");
    });
    // Makes a cell lambda from a pointer to a uint64_t member, showing "-" unless the run's files
    // were read back; "missing" below does not use it because the bare receiver sets missing too.
    auto checked = [](uint64_t RunResult::*field) {
        return
            [field](const RunResult& r) { return r.checked ? fmtU(r.*field) : std::string("-"); };
    };
    row("missing", [](const RunResult& r) { return fmtU(r.missing); });
    row("out of order", checked(&RunResult::outOfOrder));
    row("duplicated", checked(&RunResult::duplicated));
    row("malformed", checked(&RunResult::malformed));
    row("output files / MiB", [](const RunResult& r) {
        return r.checked ? std::to_string(r.outputFiles) + " / " +
                               fmt("%.1f", static_cast<double>(r.outputBytes) / 1048576.0)
                         : std::string("-");
    });
    row("queue drain / stop / read (s)", [](const RunResult& r) {
        return fmt("%.2f", r.drainSeconds) + " / " + fmt("%.2f", r.stopSeconds) + " / " +
               (r.checked ? fmt("%.2f", r.readSeconds) : std::string("-"));
    });
    row("exit status", [](const RunResult& r) { return std::to_string(r.exitStatus); });
    // Sender CPU as a percentage per thread of the sending time; e.g. 3 s of sender CPU over 2 s
    // with 2 threads gives 75.
    row("sender CPU % (per thread)", [](const RunResult& r) {
        return r.load.seconds > 0 && r.load.threads
                   ? fmt("%.0f", 100.0 * r.load.senderCpuSeconds / r.load.seconds /
                                     static_cast<double>(r.load.threads))
                   : std::string("-");
    });
    row("send errors", [](const RunResult& r) { return fmtU(r.load.sendErrors); });
    row("load average before", [](const RunResult& r) { return fmt("%.2f", r.loadBefore); });

    // w0 is the label column's width and w[i] the widest of run i's name and its cells; labels are
    // left-aligned with %-*s and cells right-aligned with %*s.
    size_t w0 = 0;
    for (auto& rw : rows) w0 = std::max(w0, rw.first.size());
    std::vector<size_t> w(runs.size(), 0);
    for (size_t i = 0; i < runs.size(); ++i) {
        w[i] = runs[i].target.name.size();
        for (auto& rw : rows) w[i] = std::max(w[i], rw.second[i].size());
    }
    // With no successful run, neither the header, the rows nor the ratios are printed.
    if (!runs.empty()) {
        printf("\n%-*s", static_cast<int>(w0), "");
        for (size_t i = 0; i < runs.size(); ++i)
            printf("  %*s", static_cast<int>(w[i]), targetName(runs[i].target));
        printf("\n");
        for (auto& rw : rows) {
            printf("%-*s", static_cast<int>(w0), rw.first.c_str());
            for (size_t i = 0; i < runs.size(); ++i)
                printf("  %*s", static_cast<int>(w[i]), rw.second[i].c_str());
            printf("\n");
        }
        printRatios(runs);
    }
    // Goes over every run, failed ones included; at most 10 notes each are printed, then a count
    // of the rest.
    for (const RunResult& r : all) {
        size_t shown = 0;
        for (const std::string& n : r.notes) {
            if (++shown > 10) {
                printf("%s: ... %zu more notes\n", targetName(r.target), r.notes.size() - 10);
                break;
            }
            printf("%s: %s\n", targetName(r.target), n.c_str());
        }
        if (opt.keep && !r.outDir.empty())
            printf("%s: output kept in %s\n", targetName(r.target), r.outDir.c_str());
        if (opt.perSender && r.checked) {
            printf(
                "%s per sender: address sent delivered missing out-of-order duplicated "
                "malformed\n",
                targetName(r.target));
            // One line per sender in tally order, its address derived from its index.
            for (size_t s = 0; s < r.tally.senders.size(); ++s) {
                const SenderTally& st = r.tally.senders[s];
                printf("  %-15s %10" PRIu64 " %10" PRIu64 " %8" PRIu64 " %8" PRIu64 " %6" PRIu64
                       " %6" PRIu64 "\n",
                       senderAddress(static_cast<unsigned>(s)).c_str(), st.sent, st.delivered,
                       st.sent - st.delivered, st.outOfOrder, st.duplicated, st.malformed);
            }
        }
    }
    fflush(stdout);
}

// One line per sweep step; the last column shows "-" when nothing was delivered.
void printStep(const RunResult& r) {
    if (!r.ok) {
        printf("  %-7s %9.0f/s  failed: %s\n", targetName(r.target), r.requested, r.error.c_str());
    } else {
        printf(
            "  %-7s %9.0f/s  offered %9.0f/s  sent %9" PRIu64 "  delivered %9" PRIu64
            "  loss %7.3f %%  %s\n",
            targetName(r.target), r.requested, r.offered(), r.load.sent, r.delivered,
            r.lossPercent(),
            r.delivered
                ? fmt("%.3f us/msg", r.cpuSeconds * 1e6 / static_cast<double>(r.delivered)).c_str()
                : "-");
    }
    fflush(stdout);
}

// For each target, its best lossless rate, then why the sweep ended: a generator limit is reported
// ahead of a lossy rate, and firstLossy 0 means no loss was seen.
void printSweep(const std::vector<SweepResult>& results) {
    printf("\nhighest rate with zero loss:\n");
    for (const SweepResult& s : results) {
        printf("  %-7s %9.0f msgs/s requested, %9.0f offered, %.3f us/msg", targetName(s.target),
               s.best, s.bestOffered, s.bestCpuUs);
        if (s.generatorLimited)
            printf("  (load generator limit: no loss up to what it could offer)");
        else if (s.firstLossy > 0)
            printf("  (lost %.3f %% at %.0f)", s.firstLossyPercent, s.firstLossy);
        else
            printf("  (no loss up to the sweep's end)");
        printf("  [%d steps]\n", s.steps);
    }
}

}  // namespace throughput
