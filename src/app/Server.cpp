#include "app/Server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/ConfigCheck.h"
#include "core/ServiceNotify.h"
#include "files/Archiver.h"
#include "files/LogFormat.h"
#include "files/LogSeries.h"
#include "flow/Dispatcher.h"
#include "flow/Recovery.h"
#include "journal/DirectoryLock.h"
#include "journal/Journal.h"
#include "reception/MemoryGuard.h"
#include "reception/Receiver.h"
#include "reception/StreamReceiver.h"

namespace {

// The signals an operator or a service manager sends, taken by the main thread alone through
// a signalfd: blocked before any other thread exists, so every thread inherits the mask.
//   SIGTERM, SIGINT, SIGQUIT  the orderly stop
//   SIGHUP                    write every buffer now (log rotation tools send it by habit)
//   SIGUSR1                   write the statistics file now (when there is one)
//   SIGUSR2                   taken, so that it does not end the process
// SIGPIPE is ignored: a standard output whose reader is gone fails its writes instead.
class Signals {
  public:
    Signals() {
        signal(SIGPIPE, SIG_IGN);
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~Signals() {
        if (fd_ >= 0) close(fd_);
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    int fd() const { return fd_; }
    // The next signal taken, 0 when none is pending.
    int take() {
        struct signalfd_siginfo info;
        return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
                   ? static_cast<int>(info.ssi_signo)
                   : 0;
    }

  private:
    sigset_t set_;
    int fd_ = -1;
};

// Sleeps until a stop signal comes or the dispatcher ends by itself; meanwhile SIGHUP asks the
// dispatcher to write every buffer, and SIGUSR1 the statistics file.
void serve(Signals& signals, const platform::Event& dispatcherDone, DispatcherRequests& requests,
           IncomingList& list) {
    struct pollfd waitFor[2] = {{signals.fd(), POLLIN, 0}, {dispatcherDone.fd(), POLLIN, 0}};
    for (;;) {
        if (poll(waitFor, 2, -1) < 0 && errno != EINTR) return;
        if (dispatcherDone.raised()) return;
        while (const int sig = signals.take()) {
            if (sig == SIGHUP) {
                requests.writeNow.store(true);
                list.poke();
            } else if (sig == SIGUSR1) {
                requests.writeStats.store(true);
                list.poke();
            } else if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) {
                return;
            }
        }
    }
}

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

// The journal of this run, after what earlier runs left has been written. Without one (it
// cannot be made) the server runs on, as it would have without the journal.
std::unique_ptr<Journal> openJournal(const StartupValues& values, const settings& s,
                                     Reporter& reporter, Archiver& archiver) {
    recoverJournal(values.outputdir, reporter, 5, &archiver);
    JournalSettings journalSettings;
    journalSettings.raw = values.raw;
    journalSettings.cutSize = values.logfilesize;
    journalSettings.groups = s.mymap;
    journalSettings.syncMs = values.journalSyncMs;
    std::error_code error;
    std::unique_ptr<Journal> journal =
        Journal::start(values.outputdir, journalSettings, reporter, error);
    if (!journal) {
        reporter.problem("journal: cannot start in " + Journal::directoryOf(values.outputdir) +
                         ": " + error.message() + "; running without it");
    }
    return journal;
}

int run(const StartupValues& values, settings& s, Reporter& reporter) {
    // From here on no signal ends the process by its default action: a recovery cut short
    // is taken up again at the next start, but there is no need to cut it short.
    Signals signals;
    // The output directory holds the journal: it is made (with its parents) before anything
    // is read from the socket.
    if (std::error_code error = platform::makeDirectories(values.outputdir + "/")) {
        reporter.problem("cannot make the output directory " + values.outputdir + ": " +
                         error.message());
        return 1;
    }
    // One server to a directory: a second one reads, replays, removes and writes nothing
    // there (it would take the journal of the first).
    DirectoryLock lock;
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
    std::unique_ptr<Journal> journal = openJournal(values, s, reporter, archiver);
    archiver.retainAll(logformat::formatDate(platform::localTime(platform::systemClock().now())));
    s.archiver = &archiver;
    IncomingList list;
    list.setJournal(journal.get());
    s.journal = journal.get();
    platform::Event dispatcherDone;
    DispatcherRequests requests;
    s.requests = &requests;
    s.messageBuffer = &list;
    s.outputdir = values.outputdir;
    s.logfilesize = values.logfilesize;
    s.raw = values.raw;
    s.output = values.output;
    s.reporter = &reporter;
    s.finished = &dispatcherDone;
    Receiver receiverOfDatagrams(list, values.echoServPort, reporter);
    // One guard for both receivers: they pause together (counted as the datagrams' pauses).
    MemoryGuard guard(reporter, receiverOfDatagrams.pauseCounters());
    receiverOfDatagrams.shareGuard(guard);
    if (values.ipv6) receiverOfDatagrams.alsoIpv6();
    std::unique_ptr<StreamReceiver> streams;
    if (values.tcp) {
        StreamSettings streamSettings;
        streamSettings.port = values.echoServPort;
        streamSettings.ipv6 = values.ipv6;
        streamSettings.maxConnections = values.tcpMaxConnections;
        streamSettings.idleSeconds = values.tcpIdleSeconds;
        streams.reset(new StreamReceiver(list, streamSettings, reporter));
        streams->shareGuard(guard);
        list.setProducers(2);
    }
    // Every socket is bound before any thread starts: one that cannot be ends the run at once,
    // with the socket layer's text.
    if (!receiverOfDatagrams.open() || (streams && !streams->open())) {
        if (journal) journal->discard();
        reporter.finish();
        return 1;
    }
    StatsSettings stats;
    stats.file = values.statsFile;
    stats.intervalSeconds = values.statsIntervalSeconds;
    stats.startTime = static_cast<int64_t>(platform::systemClock().now());
    const StreamReceiver* tcp = streams.get();
    stats.gatherOthers = [&receiverOfDatagrams, tcp](StatsSnapshot& snapshot) {
        snapshot.addReceiver(receiverOfDatagrams.counters());
        snapshot.socketDrops += receiverOfDatagrams.socketDrops();
        if (tcp) snapshot.addStreams(tcp->counters());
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
    if (int e = pthread_create(&logRotatorsThread, nullptr, logrotate, &s)) {
        reporter.problem(std::string("cannot start the dispatcher thread: ") + std::strerror(e));
        receiverOfDatagrams.stop();
        pthread_join(messageReceiverThread, nullptr);
        if (streams) {
            streams->stop();
            pthread_join(streamThread, nullptr);
        }
        return 1;
    }
    // The sockets are bound and recovery is over: the service manager may count on us.
    const std::string ready = "READY=1\nSTATUS=Receiving on port " +
                              std::to_string(values.echoServPort) + (tcp ? " (UDP and TCP)" : "");
    service::notify(ready.c_str());
    serve(signals, dispatcherDone, requests, list);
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
    if (journal && s.exitStatus == 0) journal->discard();
    reporter.finish();
    return receiverOfDatagrams.failed() ? 1 : s.exitStatus;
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
    return run(values, *s, reporter);
}
