#include "Server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "CommandLine.h"
#include "Config.h"
#include "Dispatcher.h"
#include "Receiver.h"

namespace {

// The stop signals, taken by the main thread alone through a signalfd: blocked before any
// other thread exists, so every thread inherits the mask.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (fd_ >= 0) close(fd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int fd() const { return fd_; }

  private:
    sigset_t set_;
    int fd_ = -1;
};

// Sleeps until a stop signal comes or the dispatcher ends by itself.
void waitForStop(const StopSignals& signals, const platform::Event& dispatcherDone) {
    struct pollfd waitFor[2] = {{signals.fd(), POLLIN, 0}, {dispatcherDone.fd(), POLLIN, 0}};
    while (poll(waitFor, 2, -1) < 0 && errno == EINTR) {
    }
}

int run(const StartupValues& values, settings& s, Reporter& reporter) {
    IncomingList list;
    platform::Event dispatcherDone;
    s.messageBuffer = &list;
    s.outputdir = values.outputdir;
    s.logfilesize = values.logfilesize;
    s.raw = values.raw;
    s.output = values.output;
    s.reporter = &reporter;
    s.finished = &dispatcherDone;
    Receiver receiverOfDatagrams(list, values.echoServPort, reporter);

    StopSignals signals;
    pthread_t messageReceiverThread, logRotatorsThread;
    if (int e = pthread_create(&messageReceiverThread, nullptr, receiver, &receiverOfDatagrams)) {
        reporter.problem(std::string("cannot start the receiver thread: ") + std::strerror(e));
        return 1;
    }
    if (int e = pthread_create(&logRotatorsThread, nullptr, logrotate, &s)) {
        reporter.problem(std::string("cannot start the dispatcher thread: ") + std::strerror(e));
        receiverOfDatagrams.stop();
        pthread_join(messageReceiverThread, nullptr);
        return 1;
    }
    waitForStop(signals, dispatcherDone);
    // The receiver reads what the kernel already holds and closes the list; the dispatcher
    // writes what the list held and every buffer, and ends.
    receiverOfDatagrams.stop();
    pthread_join(logRotatorsThread, nullptr);
    pthread_join(messageReceiverThread, nullptr);
    return receiverOfDatagrams.failed() ? 1 : s.exitStatus;
}

}  // namespace

int brindleafMain(int argc, char** argv) {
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
    return run(values, *s, Reporter::standard());
}
