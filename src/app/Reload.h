// What a SIGHUP (`systemctl reload`) does, and where each piece lives:
//   1. The main thread takes it through a signalfd (Signals, below) in its loop (serve()).
//   2. At once, at every SIGHUP (Reloads::hangUp):
//      - every buffer goes to its files: the dispatcher thread is asked
//        (DispatcherRequests::writeNow) and does it once the batches already in the incoming
//        list are dispatched (flow/DispatcherThread.cpp, Dispatcher::writeNow);
//      - with TLS on, the certificate, key and CA files are read again for new connections;
//        files that will not do keep the ones in force (TlsContext::reload); what the start
//        warns of (a key others may read, a certificate near its end) is warned of again.
//   3. When the run read a config.xml at its start, config.xml is read again: at once, then at
//      most once each 500 ms while SIGHUPs keep coming (the last of a burst is always read).
//      decideReload holds the new file against the running values, after the lists at the
//      top of Reload.cpp: what takes effect at once, what needs a restart (reported), what
//      waits for the next start (reported). Reloads::applyAtOnce, beside those lists, hands
//      what changes at once to the parts that use it: keep_days to the archiver, the TCP
//      limits to the stream receiver, the rates with the groups to the rate table, the groups,
//      the directory rules (directory_by and the rest), the echo, the limits and the
//      statistics file to the dispatcher thread
//      (DispatcherRequests::reconfigure: Dispatcher::regroup and setEcho, Timetable::change).
//   4. The statistics file counts the readings applied, those applied but for a change that
//      waits for a restart, and those refused (Reloads::gather).
// The same loop takes SIGUSR1 (the statistics file now) and the stop signals.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/Config.h"
#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/DispatcherSettings.h"
#include "flow/IncomingList.h"

class Archiver;
class RateLimiter;
class StreamReceiver;
class TlsContext;

// A server certificate that ends within this many days is warned of (at the start, at a
// SIGHUP and by --check-config).
constexpr int kTlsExpiryWarningDays = 30;

// ---- Deciding ----------------------------------------------------------------------------

struct ReloadDecision {
    bool applied = false;  // false: the running configuration stays whole
    // Applied, but the file holds a change only a restart (or the next start) puts in force;
    // the reading is then not counted as applied.
    bool restartNeeded = false;
    StartupValues values;  // the running values, with what the new file changes at once
    std::map<std::string, std::string> groups;
    // For standard error, one line each (without "brindleaf: "): what needs a restart, or why
    // nothing changed.
    std::vector<std::string> lines;
};

// Reads `fileName` as a start would (then the command line `argv` over it, which wins as at
// the start) and holds the outcome against the running values and groups.
//   port 514 -> 5514 in the file: "reload: port 5514 needs a restart; still 514"
//   a file cut short: "reload: config.xml: row 3, column 1: ...; the configuration stays"
ReloadDecision decideReload(const char* fileName, const StartupValues& running,
                            const std::map<std::string, std::string>& runningGroups, int argc,
                            const char* const* argv);

// ---- Signals -----------------------------------------------------------------------------

// The signals an operator or a service manager sends, taken by the main thread alone through
// a signalfd: blocked before any other thread exists, so every thread inherits the mask.
//   SIGTERM, SIGINT, SIGQUIT  the orderly stop
//   SIGHUP                    write every buffer now (log rotation tools send it by habit),
//                             read the TLS files and config.xml again (see above)
//   SIGUSR1                   write the statistics file now (when there is one)
//   SIGUSR2                   taken, so that it does not end the process
// SIGPIPE is ignored: a standard output whose reader is gone fails its writes instead.
class Signals {
  public:
    Signals();
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    int fd() const { return fd_; }
    // The next signal taken, 0 when none is pending.
    int take();

  private:
    sigset_t set_;
    int fd_ = -1;
};

// ---- Applying ----------------------------------------------------------------------------

// The parts of the running server that a SIGHUP reaches; the server builds them and hands
// them over before its threads start.
struct ReloadParts {
    DispatcherRequests& requests;
    IncomingList& list;  // its poke() wakes the dispatcher thread
    Archiver& archiver;
    StreamReceiver* streams;  // null: neither TCP nor TLS
    TlsContext* tls;          // null: no TLS
    Reporter& reporter;
    RateLimiter* limiter = nullptr;  // sender_rate's table; null: none
};

// What a SIGHUP does, on the main thread; gather() may be called from any thread.
class Reloads {
  public:
    // `running` and `groups`: the values the run started with. Only a run that read a
    // config.xml at its start (running.configFileUsed) reads one again; `argc` and `argv`,
    // the command line, win over the file as at the start.
    Reloads(const ReloadParts& parts, const StartupValues& running,
            const std::map<std::string, std::string>& groups, int argc, const char* const* argv);
    Reloads(const Reloads&) = delete;
    Reloads& operator=(const Reloads&) = delete;

    // What every SIGHUP does at once: every buffer to its files, the TLS files read again.
    void hangUp();
    // Whether a SIGHUP also reads config.xml again.
    bool readsConfig() const { return enabled_; }
    // Reads config.xml again: reports what it cannot apply, and applies the rest or nothing.
    void reload();
    // The readings applied and refused, for the statistics file (shown from the first on).
    void gather(StatsSnapshot& snapshot) const;

  private:
    ReloadParts parts_;
    bool enabled_;
    int argc_;
    const char* const* argv_;
    StartupValues running_;
    std::map<std::string, std::string> groups_;
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> restartNeeded_{0};

    void applyAtOnce();
    // The warnings the start gives of these TLS files, one line each.
    void warnOfTls(const TlsSettings& settings);
};

// ---- The main thread's loop --------------------------------------------------------------

// A burst of SIGHUPs (hundreds a second from a script, say) gives a reload at once and then at
// most one each this often: the last one of the burst is always read.
constexpr int64_t kReloadGapMs = 500;

// Sleeps until a stop signal comes or the dispatcher ends by itself (`dispatcherDone`);
// meanwhile SIGHUP does what `reloads` does (config.xml read again at most once each
// kReloadGapMs), SIGUSR1 asks the dispatcher thread for the statistics file, and `watch`,
// when there is one, is called about once each kWatchMs.
constexpr int64_t kWatchMs = 1000;
void serve(Signals& signals, const platform::Event& dispatcherDone, Reloads& reloads,
           DispatcherRequests& requests, IncomingList& list,
           const std::function<void()>& watch = nullptr);
