#include "app/Reload.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "app/CommandLine.h"
#include "files/Archiver.h"
#include "files/LogFormat.h"
#include "reception/RateLimiter.h"
#include "reception/StreamReceiver.h"
#include "reception/TlsContext.h"

// ---- What a reload changes ---------------------------------------------------------------
// Each setting a reload takes up is in one of the three lists below; a new one gets its line
// in one of them, and, when it takes effect at once, its line in Reloads::applyAtOnce for the
// part that uses it. (The cut size is in none: a reload leaves it as it is and says nothing
// of it.)

namespace {

using Lines = std::vector<std::string>;

// A value that only a restart can change: reported, and the running one kept.
template <typename T>
void keep(const char* name, const std::string& wanted, const std::string& running, T& value,
          const T& runningValue, Lines& lines) {
    if (wanted == running) return;
    lines.push_back(std::string("reload: ") + name + " " + wanted + " needs a restart; still " +
                    running);
    value = runningValue;
}

// Settings this server reads at its start only: a change waits for the next one.
void later(const char* name, const std::string& wanted, const std::string& running, Lines& lines) {
    if (wanted == running) return;
    lines.push_back(std::string("reload: ") + name + " " + wanted +
                    " takes effect at the next start; still " + running);
}

// A new socket or a new root of the log tree: reported, one line each in this order, and the
// running value stays.
void needsRestart(StartupValues& fresh, const StartupValues& running, Lines& lines) {
    keep("port", std::to_string(fresh.echoServPort), std::to_string(running.echoServPort),
         fresh.echoServPort, running.echoServPort, lines);
    keep("output_dir", fresh.outputdir, running.outputdir, fresh.outputdir, running.outputdir,
         lines);
    keep("raw", onOff(fresh.raw), onOff(running.raw), fresh.raw, running.raw, lines);
    keep("tcp", onOff(fresh.tcp), onOff(running.tcp), fresh.tcp, running.tcp, lines);
    keep("ipv6", onOff(fresh.ipv6), onOff(running.ipv6), fresh.ipv6, running.ipv6, lines);
    keep("tls", onOff(fresh.tls), onOff(running.tls), fresh.tls, running.tls, lines);
    // Without TLS its port is used by nothing: a change is kept for the next start unsaid.
    if (running.tls) {
        keep("tls_port", std::to_string(fresh.tlsPort), std::to_string(running.tlsPort),
             fresh.tlsPort, running.tlsPort, lines);
    }
    keep("relp", onOff(fresh.relp), onOff(running.relp), fresh.relp, running.relp, lines);
    keep("relp_port", std::to_string(fresh.relpPort), std::to_string(running.relpPort),
         fresh.relpPort, running.relpPort, lines);
    keep("relp_tls", onOff(fresh.relpTls), onOff(running.relpTls), fresh.relpTls, running.relpTls,
         lines);
}

// Read once, at the start: reported, and taken at the next start.
void waitsForNextStart(const StartupValues& fresh, const StartupValues& running, Lines& lines) {
    later("journal_sync_ms", std::to_string(fresh.journalSyncMs),
          std::to_string(running.journalSyncMs), lines);
}

// Take effect at once (the groups too): into the running values, which Reloads::applyAtOnce
// then hands on.
void takesEffectAtOnce(const StartupValues& fresh, StartupValues& values) {
    values.output = fresh.output;
    values.statsFile = fresh.statsFile;
    values.statsIntervalSeconds = fresh.statsIntervalSeconds;
    values.keepDays = fresh.keepDays;
    values.tcpMaxConnections = fresh.tcpMaxConnections;
    values.tcpIdleSeconds = fresh.tcpIdleSeconds;
    values.limits = fresh.limits;
    values.directoryRules = fresh.directoryRules;
    values.tlsSettings = fresh.tlsSettings;
    // Without TLS running, its port waits for the start that switches it on.
    if (!values.tls) values.tlsPort = fresh.tlsPort;
}

bool sameTls(const TlsSettings& a, const TlsSettings& b) {
    return a.certificate == b.certificate && a.key == b.key && a.ca == b.ca &&
           a.clientAuth == b.clientAuth && a.permittedPeers == b.permittedPeers;
}

}  // namespace

// Who takes each value that changes at once:
//   keep_days                                  the archiver (a retention pass follows)
//   tcp_max_connections, tcp_idle_seconds      the stream receiver
//   tls_certificate, tls_key, tls_ca,          the TLS context, for new sessions (in
//   tls_client_auth, tls_permitted_peer        Reloads::reload, which may refuse them); the
//                                              stream receiver closes running sessions whose
//                                              peer is no longer permitted
//   sender_rate, sender_burst (and the groups)  the rate table
//   groups (with their host names),            the dispatcher thread, at its next wake: it
//   directory_by, hostnames_per_address,       writes every buffer before the new groups and
//   output_screen, stats_file, stats_interval, rules
//   directory_day_mb and stats_max_senders
void Reloads::applyAtOnce() {
    parts_.archiver.setKeepDays(
        running_.keepDays,
        logformat::formatDate(platform::localTime(platform::systemClock().now())));
    if (parts_.streams)
        parts_.streams->setLimits(running_.tcpMaxConnections, running_.tcpIdleSeconds);
    if (parts_.limiter) parts_.limiter->configure(running_.limits, groups_);
    {
        std::lock_guard<std::mutex> lock(parts_.requests.reloadMutex);
        parts_.requests.groups = groups_;
        parts_.requests.rules = running_.directoryRules;
        parts_.requests.output = running_.output;
        parts_.requests.statsFile = running_.statsFile;
        parts_.requests.statsIntervalSeconds = running_.statsIntervalSeconds;
        parts_.requests.limits = running_.limits;
    }
    parts_.requests.reconfigure.store(true);
    parts_.list.poke();
}

// ---- Deciding ----------------------------------------------------------------------------

ReloadDecision decideReload(const char* fileName, const StartupValues& running,
                            const std::map<std::string, std::string>& runningGroups, int argc,
                            const char* const* argv) {
    ReloadDecision d;
    d.values = running;
    d.groups = runningGroups;
    StartupValues fresh;
    std::map<std::string, std::string> groups;
    std::ostringstream echo, complaints;
    errno = 0;
    if (!readConfigFile(fileName, fresh, groups, echo, complaints)) {
        d.lines.push_back(std::string("reload: cannot open ") + fileName + ": " +
                          std::strerror(errno) + "; the configuration stays as it was");
        return d;
    }
    std::istringstream problems(complaints.str());
    std::string first;
    size_t count = 0;
    for (std::string line; std::getline(problems, line); ++count) {
        if (count == 0) first = line;
    }
    if (count > 0) {
        const std::string prefix = "brindleaf: ";
        if (first.compare(0, prefix.size(), prefix) == 0) first.erase(0, prefix.size());
        d.lines.push_back("reload: " + first +
                          (count > 1 ? " (and " + std::to_string(count - 1) + " more)" : "") +
                          "; the configuration stays as it was");
        return d;
    }
    if (argc > 1) {
        std::ostringstream quiet;
        parseArguments(argc, argv, fresh, quiet, quiet);
    }
    // A file that switches TLS off (its settings perhaps gone with it) needs a restart: the
    // settings in force stay with the TLS that runs until then, for syslog or RELP over it.
    const bool tlsOff = running.tlsInForce() && !fresh.tlsInForce();
    needsRestart(fresh, running, d.lines);
    waitsForNextStart(fresh, running, d.lines);
    d.applied = true;
    // Every line so far is a change that waits: the file is not wholly in force.
    d.restartNeeded = !d.lines.empty();
    takesEffectAtOnce(fresh, d.values);
    if (tlsOff) d.values.tlsSettings = running.tlsSettings;
    d.groups = groups;
    return d;
}

// ---- Signals -----------------------------------------------------------------------------

Signals::Signals() {
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

Signals::~Signals() {
    if (fd_ >= 0) close(fd_);
}

int Signals::take() {
    struct signalfd_siginfo info;
    return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
               ? static_cast<int>(info.ssi_signo)
               : 0;
}

// ---- Applying ----------------------------------------------------------------------------

Reloads::Reloads(const ReloadParts& parts, const StartupValues& running,
                 const std::map<std::string, std::string>& groups, int argc,
                 const char* const* argv)
    : parts_(parts),
      enabled_(running.configFileUsed),
      argc_(argc),
      argv_(argv),
      running_(running),
      groups_(groups) {}

void Reloads::hangUp() {
    parts_.requests.writeNow.store(true);
    parts_.list.poke();
    // New TLS connections get the files as they are now; running sessions go on.
    std::string problem;
    if (parts_.tls && !parts_.tls->reload(problem))
        parts_.reporter.problem("tls: " + problem + "; the certificate in force stays");
    // What the start warns of, the files read now get too (a key made readable since, say).
    if (parts_.tls) warnOfTls(parts_.tls->settings());
}

void Reloads::warnOfTls(const TlsSettings& settings) {
    for (const std::string& warning : TlsContext::warnings(settings, kTlsExpiryWarningDays))
        parts_.reporter.problem("tls: warning: " + warning);
}

void Reloads::reload() {
    const ReloadDecision d = decideReload("config.xml", running_, groups_, argc_, argv_);
    for (const std::string& line : d.lines) parts_.reporter.problem(line);
    if (!d.applied) {
        refused_.store(refused_.load() + 1);
        return;
    }
    // The TLS settings first: when they will not do, nothing of the file is applied.
    if (parts_.tls && !sameTls(d.values.tlsSettings, running_.tlsSettings)) {
        const uint64_t peers = parts_.tls->peersGeneration();
        std::string problem;
        if (!parts_.tls->change(d.values.tlsSettings, problem)) {
            parts_.reporter.problem("reload: tls: " + problem +
                                    "; the configuration stays as it was");
            refused_.store(refused_.load() + 1);
            return;
        }
        if (d.values.tlsSettings.certificate != running_.tlsSettings.certificate ||
            d.values.tlsSettings.key != running_.tlsSettings.key)
            warnOfTls(d.values.tlsSettings);
        if (parts_.streams && parts_.tls->peersGeneration() != peers)
            parts_.streams->recheckPeers();
    }
    // Counted before the dispatcher hears of it: the file it writes then counts this one. A
    // reading that left a change for a restart is not counted as applied: the operator who
    // changed the port, say, sees that the file is not what runs.
    //   port 514 -> 5514 and a group added: the group is in force, restart_needed 1, applied 0
    std::atomic<uint64_t>& count = d.restartNeeded ? restartNeeded_ : applied_;
    count.store(count.load() + 1);
    running_ = d.values;
    groups_ = d.groups;
    applyAtOnce();
}

void Reloads::gather(StatsSnapshot& snapshot) const {
    snapshot.reloads = applied_.load();
    snapshot.reloadsFailed = refused_.load();
    snapshot.reloadsRestartNeeded = restartNeeded_.load();
    snapshot.reloadsShown =
        snapshot.reloads + snapshot.reloadsFailed + snapshot.reloadsRestartNeeded > 0;
}

// ---- The main thread's loop --------------------------------------------------------------

void serve(Signals& signals, const platform::Event& dispatcherDone, Reloads& reloads,
           DispatcherRequests& requests, IncomingList& list, const std::function<void()>& watch) {
    struct pollfd waitFor[2] = {{signals.fd(), POLLIN, 0}, {dispatcherDone.fd(), POLLIN, 0}};
    bool reloadDue = false;
    int64_t lastReloadMs = INT64_MIN / 2;
    int64_t nextWatchMs = platform::monotonicMs() + kWatchMs;
    for (;;) {
        int64_t timeout = -1;
        if (reloadDue)
            timeout = std::max<int64_t>(0, lastReloadMs + kReloadGapMs - platform::monotonicMs());
        if (watch) {
            const int64_t untilWatch = std::max<int64_t>(0, nextWatchMs - platform::monotonicMs());
            timeout = timeout < 0 ? untilWatch : std::min(timeout, untilWatch);
        }
        if (poll(waitFor, 2, static_cast<int>(timeout)) < 0 && errno != EINTR) return;
        if (dispatcherDone.raised()) return;
        if (watch && platform::monotonicMs() >= nextWatchMs) {
            nextWatchMs = platform::monotonicMs() + kWatchMs;
            watch();
        }
        while (const int sig = signals.take()) {
            if (sig == SIGHUP) {
                reloads.hangUp();
                reloadDue = reloads.readsConfig();
            } else if (sig == SIGUSR1) {
                requests.writeStats.store(true);
                list.poke();
            } else if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) {
                return;
            }
        }
        if (reloadDue && platform::monotonicMs() - lastReloadMs >= kReloadGapMs) {
            reloadDue = false;
            lastReloadMs = platform::monotonicMs();
            reloads.reload();
        }
    }
}
