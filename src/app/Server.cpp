#include "app/Server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/ConfigCheck.h"
#include "app/Reload.h"
#include "core/ServiceNotify.h"
#include "core/Statistics.h"
#include "files/Archiver.h"
#include "files/LogFormat.h"
#include "files/LogSeries.h"
#include "flow/DispatcherSettings.h"
#include "flow/DispatcherThread.h"
#include "flow/Recovery.h"
#include "journal/DirectoryLock.h"
#include "journal/Journal.h"
#include "reception/ConnectionCarry.h"
#include "reception/HandedSockets.h"
#include "reception/MemoryGuard.h"
#include "reception/RateLimiter.h"
#include "reception/Receiver.h"
#include "reception/StreamReceiver.h"

namespace {

// How long READY=1 waits for the replay of an earlier run's journal to end.
constexpr int kReadyWaitsForReplayMs = 1000;

// What a process killed while archiving left in the log directories is put right before
// anything else reads them.
void tidyOutputDirectory(const std::string& outputdir) {
    std::vector<std::string> names;
    if (platform::listDirectory(outputdir, names)) return;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;
        const std::string directory = outputdir + "/" + name + "/";
        if (platform::pathStatus(directory).isDirectory)
            LogSeries(directory).tidyInterruptedArchiving();
    }
}

// Sockets handed over by the service manager take the place of those the receivers would
// bind; those that match nothing are reported, closed and dropped from the manager's store.
void takeHandedSockets(HandedSockets& handed, const StartupValues& values, Receiver& datagrams,
                       StreamReceiver* streams, Reporter& reporter) {
    // The connections the run before carried across the restart, and their records: out of
    // the store at once, whatever becomes of them.
    carry::Adoption carried = carry::adopt(handed.takeNamed(carry::kNamePrefix), reporter);
    if (streams) {
        streams->adopt(std::move(carried));
    } else {
        size_t closed = 0;
        for (const CarriedConnection& c : carried.connections) {
            if (c.fd < 0) continue;
            close(c.fd);
            ++closed;
        }
        if (closed > 0)
            reporter.problem("tcp: " + std::to_string(closed) +
                             " carried connections closed: this configuration takes no TCP");
    }
    const unsigned short port = values.echoServPort;
    datagrams.handOver(handed.take(Transport::Udp, AF_INET, port),
                       values.ipv6 ? handed.take(Transport::Udp, AF_INET6, port) : -1);
    if (streams) {
        for (const StreamListener& listener : streams->listeners()) {
            const unsigned short itsPort = listener.port;
            streams->handOver(listener.kind, handed.take(Transport::Tcp, AF_INET, itsPort),
                              values.ipv6 ? handed.take(Transport::Tcp, AF_INET6, itsPort) : -1);
        }
    }
    for (const std::string& name : handed.closeUntaken(reporter)) service::forgetStored(name);
}

// Every socket goes into the service manager's store right after binding, so that a restart
// or a crash of the service finds it open, with what arrived meanwhile in its queue. One that
// was handed over is there already (the manager keeps one copy of a socket).
void storeSockets(const Receiver& datagrams, const StreamReceiver* streams,
                  const std::vector<int>& handedFds, unsigned short port) {
    const auto store = [&handedFds](int fd, Transport transport, int family,
                                    unsigned short itsPort) {
        if (fd < 0) return;
        for (int handed : handedFds) {
            if (handed == fd) return;
        }
        service::storeDescriptor(fd, HandedSockets::nameOf(transport, family, itsPort));
    };
    store(datagrams.descriptor(false), Transport::Udp, AF_INET, port);
    store(datagrams.descriptor(true), Transport::Udp, AF_INET6, port);
    if (streams) {
        for (const StreamListener& listener : streams->listeners()) {
            store(listener.descriptor(false), Transport::Tcp, AF_INET, listener.port);
            store(listener.descriptor(true), Transport::Tcp, AF_INET6, listener.port);
        }
    }
}

// How many TCP connections the store takes at the stop beside the sockets and the record: as
// many as there are when the manager does not say its size ($FDSTORE).
//   FDSTORE=1040, 4 sockets -> 1035
size_t carryRoom(const Receiver& datagrams, const StreamReceiver& streams, long storeSize) {
    if (storeSize < 0) return SIZE_MAX;
    size_t sockets = 1;  // the record
    for (const bool ipv6 : {false, true}) {
        sockets += datagrams.descriptor(ipv6) >= 0 ? 1 : 0;
        for (const StreamListener& listener : streams.listeners())
            sockets += listener.descriptor(ipv6) >= 0 ? 1 : 0;
    }
    const size_t size = static_cast<size_t>(storeSize);
    return size > sockets ? size - sockets : 0;
}

// The journal of this run: a generation of its own after those earlier runs left, which the
// dispatcher replays while the receivers read. Without one (it cannot be made) the server runs
// on, as it would have without the journal.
std::unique_ptr<Journal> startJournal(const StartupValues& values, const settings& s,
                                      Reporter& reporter) {
    JournalSettings journalSettings;
    journalSettings.raw = values.raw;
    journalSettings.cutSize = values.logfilesize;
    journalSettings.groups = s.mymap;
    journalSettings.syncMs = values.journalSyncMs;
    // A replay decides each line under the day limits it was received under.
    const DayLimitsFrom day = DayLimitsFrom::of(values.limits, 1);
    if (!day.sameLimits(DayLimitsFrom())) journalSettings.dayLimits.push_back(day);
    // Filing by host name is recorded from the start of a run that files so (see HostFiling).
    journalSettings.hostFilingRecorded = s.directoryRules.byHostname;
    journalSettings.hostFiling.rules = s.directoryRules;
    std::error_code error;
    std::unique_ptr<Journal> journal =
        Journal::start(values.outputdir, journalSettings, reporter, error);
    if (!journal) {
        reporter.problem("journal: cannot start in " + Journal::directoryOf(values.outputdir) +
                         ": " + error.message() + "; running without it");
    }
    return journal;
}

// The replay of what earlier runs left in the journal, as the statistics file and the service
// manager hear of it.
struct Replay {
    bool due = false;  // an earlier run left a journal
    std::atomic<int64_t> startedMs{0};
    std::atomic<int64_t> tookMs{-1};
    RecoveryCounts counts;  // filled on the dispatcher thread, which also writes the file
    platform::Event done;

    void gather(StatsSnapshot& snapshot) const {
        if (!due) return;
        snapshot.replayShown = true;
        const int64_t took = tookMs.load();
        snapshot.replayRunning = took < 0 ? 1 : 0;
        const int64_t ms = took >= 0 ? took : platform::monotonicMs() - startedMs.load();
        snapshot.replayMs = static_cast<uint64_t>(std::max<int64_t>(ms, 0));
        snapshot.replayMessages = counts.messages;
    }
};

// The output directory moved away while the server runs and another made in its place
// ("mv out out.old; mkdir out"): files are opened by name, so the server writes in the new
// one from then on, and takes its lock too, so that no second server starts there. When a
// second server holds it already, this one ends at once, as a kill would end it: it writes
// nothing more into the other's tree and removes nothing there, and its journal, in the
// directory moved away, keeps what it had not written for a start there.
class OutputDirectoryWatch {
  public:
    OutputDirectoryWatch(const std::string& directory, Reporter& reporter)
        : directory_(directory), reporter_(reporter) {}
    // The lock the start took.
    void add(std::unique_ptr<DirectoryLock> lock) { locks_.push_back(std::move(lock)); }

    void look() {
        if (locks_.empty() || !locks_.back()->replaced(directory_)) return;
        std::unique_ptr<DirectoryLock> lock(new DirectoryLock);
        const std::string was = "the output directory " + directory_ +
                                " was replaced by another directory while the server ran";
        switch (lock->take(directory_)) {
            case DirectoryLock::Outcome::Taken:
                reporter_.problem(was +
                                  "; it writes in the new one from now on and holds it against "
                                  "a second server");
                break;
            case DirectoryLock::Outcome::Held:
                reporter_.problem(
                    was + ", which another server" +
                    (lock->holder() > 0 ? " (PID " + std::to_string(lock->holder()) + ")"
                                        : std::string()) +
                    " uses; this one ends at once, what it has not written stays in its journal "
                    "in the directory moved away");
                reporter_.finish();
                _exit(1);
            case DirectoryLock::Outcome::Failed:
                reporter_.problem(was +
                                  "; it writes in the new one from now on, and cannot lock "
                                  "it: " +
                                  lock->error().message() +
                                  "; a second server on it would not be kept off");
                break;
        }
        locks_.push_back(std::move(lock));
    }

  private:
    const std::string directory_;
    Reporter& reporter_;
    std::vector<std::unique_ptr<DirectoryLock>> locks_;
};

int run(const StartupValues& values, settings& s, Reporter& reporter, int argc,
        const char* const* argv) {
    // What the service manager handed over, taken before anything else opens a descriptor.
    HandedSockets handed = HandedSockets::fromEnvironment(reporter);
    // From here on no signal ends the process by its default action: a recovery cut short
    // is taken up again at the next start, but there is no need to cut it short.
    Signals signals;
    // Two listeners on one port: the second could not be bound. Said before anything is.
    const std::vector<std::string> clashes = listenerClashes(listenersOf(values));
    if (!clashes.empty()) {
        for (const std::string& clash : clashes) reporter.problem(clash + "; not started");
        return 1;
    }
    // TLS certificates that will not do end the start before anything else is touched.
    std::unique_ptr<TlsContext> tls;
    const bool relpTls = values.relp && values.relpTls;
    if (values.tlsInForce()) {
        std::string problem;
        tls = TlsContext::load(values.tlsSettings, problem);
        if (!tls) {
            reporter.problem("tls: " + problem);
            return 1;
        }
        for (const std::string& warning :
             TlsContext::warnings(values.tlsSettings, kTlsExpiryWarningDays))
            reporter.problem("tls: warning: " + warning);
    }
    // The output directory holds the journal: it is made (with its parents) before anything
    // is read from the socket.
    if (std::error_code error = platform::makeDirectories(values.outputdir + "/")) {
        reporter.problem("cannot make the output directory " + values.outputdir + ": " +
                         error.message());
        return 1;
    }
    // One server to a directory: a second one reads, replays, removes and writes nothing
    // there (it would take the journal of the first).
    std::unique_ptr<DirectoryLock> taken(new DirectoryLock);
    DirectoryLock& lock = *taken;
    OutputDirectoryWatch outputWatch(values.outputdir, reporter);
    switch (lock.take(values.outputdir)) {
        case DirectoryLock::Outcome::Taken:
            break;
        case DirectoryLock::Outcome::Held:
            reporter.problem("the output directory " + values.outputdir +
                             " is in use by another server" +
                             (lock.holder() > 0 ? " (PID " + std::to_string(lock.holder()) + ")"
                                                : std::string()) +
                             "; not started");
            return 1;
        case DirectoryLock::Outcome::Failed:
            reporter.problem("cannot lock the output directory " + values.outputdir + ": " +
                             lock.error().message() +
                             "; a second server on it would not be kept off");
            break;
    }
    outputWatch.add(std::move(taken));
    // A directory the server may not write in (a read-only disk, say) would fail every sender
    // at its first datagram: better to say so now, before the socket is bound.
    if (access(values.outputdir.c_str(), W_OK | X_OK) != 0) {
        reporter.problem("cannot write in the output directory " + values.outputdir + ": " +
                         std::strerror(errno));
        return 1;
    }
    tidyOutputDirectory(values.outputdir);
    // Archiving and retention run beside everything else from here on: first what a killed
    // run had still to archive, then what recovery's roll-overs hand over, then retention's
    // pass over every directory.
    ArchiverSettings archiving;
    archiving.keepDays = values.keepDays;
    archiving.outputDirectory = values.outputdir;
    Archiver archiver(reporter, archiving);
    archiver.resumePending();
    s.directoryRules = values.directoryRules;
    std::unique_ptr<Journal> journal = startJournal(values, s, reporter);
    const uint64_t running = journal ? journal->generation() : UINT64_MAX;
    Replay replay;
    replay.due = journalToReplay(values.outputdir, running);
    // Recovery's roll-overs go to the archiver before retention's pass over every directory.
    const auto recover = [&values, &reporter, &archiver, &replay, running] {
        replay.startedMs.store(platform::monotonicMs());
        recoverJournal(values.outputdir, reporter, 5, &archiver, running, &replay.counts,
                       &platform::systemClock());
        replay.tookMs.store(platform::monotonicMs() - replay.startedMs.load());
        replay.done.raise();
        archiver.retainAll(
            logformat::formatDate(platform::localTime(platform::systemClock().now())));
    };
    s.beforeFirstBatch = recover;
    s.archiver = &archiver;
    IncomingList list;
    list.setJournal(journal.get());
    s.journal = journal.get();
    DispatcherRequests requests;
    s.requests = &requests;
    s.messageBuffer = &list;
    s.outputdir = values.outputdir;
    s.logfilesize = values.logfilesize;
    s.raw = values.raw;
    s.output = values.output;
    s.limits = values.limits;
    s.reporter = &reporter;
    Receiver receiverOfDatagrams(list, values.echoServPort, reporter);
    // One guard for both receivers: they pause together (counted as the datagrams' pauses).
    MemoryGuard guard(reporter, receiverOfDatagrams.pauseCounters());
    receiverOfDatagrams.shareGuard(guard);
    if (values.ipv6) receiverOfDatagrams.alsoIpv6();
    std::unique_ptr<StreamReceiver> streams;
    if (values.tcp || values.tls || values.relp) {
        StreamSettings streamSettings;
        streamSettings.port = values.echoServPort;
        streamSettings.ipv6 = values.ipv6;
        streamSettings.maxConnections = values.tcpMaxConnections;
        streamSettings.idleSeconds = values.tcpIdleSeconds;
        streamSettings.plain = values.tcp;
        streamSettings.tls = values.tls ? tls.get() : nullptr;
        streamSettings.tlsPort = values.tlsPort;
        streamSettings.relp = values.relp;
        streamSettings.relpPort = values.relpPort;
        streamSettings.relpTls = relpTls ? tls.get() : nullptr;
        streams.reset(new StreamReceiver(list, streamSettings, reporter));
        streams->shareGuard(guard);
        streams->watchJournal(journal.get());
        streams->askWritesWith(requests.writeNow);
        list.setProducers(2);
    }
    // sender_rate: one table for both receivers, so a sender's rate holds across transports.
    RateLimiter limiter(reporter);
    limiter.configure(values.limits, s.mymap);
    receiverOfDatagrams.limitRates(limiter);
    if (streams) streams->limitRates(limiter);
    takeHandedSockets(handed, values, receiverOfDatagrams, streams.get(), reporter);
    // Every socket is bound before any thread starts: one that cannot be ends the run at once,
    // with the socket layer's text.
    if (!receiverOfDatagrams.open() || (streams && !streams->open())) {
        if (journal) journal->discard();
        // What an earlier run left goes into the files all the same.
        recover();
        reporter.finish();
        return 1;
    }
    storeSockets(receiverOfDatagrams, streams.get(), handed.taken(), values.echoServPort);
    if (streams && service::underManager())
        streams->carryAtStop(carryRoom(receiverOfDatagrams, *streams, service::storeSize()));
    StatsSettings stats;
    stats.file = values.statsFile;
    stats.intervalSeconds = values.statsIntervalSeconds;
    stats.startTime = static_cast<int64_t>(platform::systemClock().now());
    const StreamReceiver* tcp = streams.get();
    const bool tlsOn = values.tls;
    const bool relpOn = values.relp;
    Reloads reloads(
        ReloadParts{requests, list, archiver, streams.get(), tls.get(), reporter, &limiter}, values,
        s.mymap, argc, argv);
    stats.gatherOthers = [&receiverOfDatagrams, tcp, tlsOn, relpOn, &replay, &reloads,
                          &limiter](StatsSnapshot& snapshot) {
        replay.gather(snapshot);
        reloads.gather(snapshot);
        RateLimiter::Figures rates = limiter.figures();
        snapshot.limitedRate += rates.limited;
        snapshot.rateLimitedBySender = std::move(rates.bySender);
        snapshot.addReceiver(receiverOfDatagrams.counters());
        snapshot.socketDrops += receiverOfDatagrams.socketDrops();
        if (tcp) snapshot.addStreams(tcp->counters());
        snapshot.tls = tlsOn;
        snapshot.relp = relpOn;
    };
    s.stats = &stats;
    s.watchdogMs = service::watchdogMs();

    pthread_t messageReceiverThread, streamThread, logRotatorsThread;
    if (int e = pthread_create(&messageReceiverThread, nullptr, receiver, &receiverOfDatagrams)) {
        reporter.problem(std::string("cannot start the receiver thread: ") + std::strerror(e));
        return 1;
    }
    if (streams) {
        if (int e = pthread_create(&streamThread, nullptr, streamReceiver, streams.get())) {
            reporter.problem(std::string("cannot start the tcp thread: ") + std::strerror(e));
            receiverOfDatagrams.stop();
            pthread_join(messageReceiverThread, nullptr);
            return 1;
        }
    }
    DispatcherRun dispatcherRun(s);
    if (int e = pthread_create(&logRotatorsThread, nullptr, logrotate, &dispatcherRun)) {
        reporter.problem(std::string("cannot start the dispatcher thread: ") + std::strerror(e));
        receiverOfDatagrams.stop();
        pthread_join(messageReceiverThread, nullptr);
        if (streams) {
            streams->stop();
            pthread_join(streamThread, nullptr);
        }
        return 1;
    }
    // The sockets are read: the service manager may count on us. A replay of a journal an
    // earlier run left goes on meanwhile; a short one is waited for, so that READY=1 then also
    // means its lines are in the files, but a long one (seconds at a high rate) does not hold
    // up the start: nothing is lost while it runs, the sockets are read.
    const bool replaying = replay.due && !replay.done.wait(kReadyWaitsForReplayMs);
    const std::string ready =
        "READY=1\nSTATUS=Receiving on port " + std::to_string(values.echoServPort) +
        (values.tcp ? " (UDP and TCP)" : "") +
        (values.tls ? ", TLS on port " + std::to_string(values.tlsPort) : "") +
        (values.relp ? std::string(relpTls ? ", RELP over TLS" : ", RELP") + " on port " +
                           std::to_string(values.relpPort)
                     : "") +
        (replaying ? "; replaying the journal of an earlier run" : "");
    service::notify(ready.c_str());
    serve(signals, dispatcherRun.finished, reloads, requests, list,
          [&outputWatch] { outputWatch.look(); });
    service::notify("STOPPING=1");
    // The receivers read what the kernel already holds and each closes its part of the list;
    // once both have, the dispatcher writes what the list held and every buffer, and ends.
    receiverOfDatagrams.stop();
    if (streams) streams->stop();
    pthread_join(logRotatorsThread, nullptr);
    pthread_join(messageReceiverThread, nullptr);
    if (streams) pthread_join(streamThread, nullptr);
    // The dispatcher finished the archives handed over; recovery's, when it did not run.
    archiver.finish();
    // Everything the run received is in its files: nothing is left to recover.
    if (journal && dispatcherRun.exitStatus == 0) journal->discard();
    reporter.finish();
    return receiverOfDatagrams.failed() ? 1 : dispatcherRun.exitStatus;
}

}  // namespace

int brindleafMain(int argc, char** argv) {
    const LongCommand command = findLongCommand(argc, argv);
    if (command.kind == LongCommand::Kind::Version) {
        printVersion(std::cout);
        return 0;
    }
    if (command.kind == LongCommand::Kind::CheckConfig)
        return checkConfig(command.file, std::cout, std::cerr);
    StartupValues values;
    std::unique_ptr<settings> s(new settings);
    readConfigFile("config.xml", values, s->mymap, std::cout, std::cerr);
    if (argc > 1) {
        switch (parseArguments(argc, argv, values, std::cout, std::cerr)) {
            case ArgumentOutcome::Help:
                return 0;
            case ArgumentOutcome::Error:
                return 2;
            case ArgumentOutcome::Run:
                break;
        }
    } else if (!values.configFileUsed) {
        return 0;
    }
    Reporter reporter(stdout, stderr, true);
    // The parts that are handed no reporter (an archive that cannot be written) use this one
    // too, so that no thread of the server waits for a stalled standard error.
    Reporter::setStandard(&reporter);
    const int status = run(values, *s, reporter, argc, argv);
    Reporter::setStandard(nullptr);
    return status;
}
