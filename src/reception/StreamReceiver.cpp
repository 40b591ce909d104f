#include "reception/StreamReceiver.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "reception/StreamLoop.h"

namespace {
// Descriptors the rest of the process may need beside the connections: standard streams,
// the datagram sockets, the journal, the log file being written, an archive and its input,
// the events, the epoll set, the listening sockets.
constexpr unsigned kOtherDescriptors = 64;
}  // namespace

StreamReceiver::StreamReceiver(IncomingList& list, const StreamSettings& settings,
                               Reporter& reporter, const platform::Clock& clock)
    : list_(list),
      settings_(settings),
      reporter_(reporter),
      clock_(clock),
      maxConnections_(settings.maxConnections ? settings.maxConnections : kDefaultMaxConnections),
      idleSeconds_(settings.idleSeconds),
      askedConnections_(settings.maxConnections) {
    if (settings.plain) listeners_.add(StreamKind::Syslog, settings.port);
    if (settings.tls) listeners_.add(StreamKind::SyslogTls, settings.tlsPort);
    if (settings.relp)
        listeners_.add(settings.relpTls ? StreamKind::RelpTls : StreamKind::Relp,
                       settings.relpPort);
}

void StreamReceiver::setLimits(unsigned maxConnections, unsigned idleSeconds) {
    askedConnections_ = maxConnections;
    maxConnections_.store(maxConnections ? maxConnections : kDefaultMaxConnections);
    idleSeconds_.store(idleSeconds);
    settleConnectionLimit();
}

StreamReceiver::~StreamReceiver() {
    // Adopted, but never read: run() did not come.
    for (const CarriedConnection& c : carried_)
        if (c.fd >= 0) ::close(c.fd);
}

void StreamReceiver::recheckPeers() {
    wake_.notify();
}

void StreamReceiver::adopt(carry::Adoption adoption) {
    counters_.carriedClosed.add(adoption.closed);
    for (CarriedConnection& c : adoption.connections) carried_.push_back(std::move(c));
}

// Every connection is a descriptor: the process's soft limit is raised as far as the hard one
// allows, and the connection limit lowered when even that is too few.
void StreamReceiver::settleConnectionLimit() {
    const uint64_t wanted = uint64_t{maxConnections_.load()} + kOtherDescriptors;
    const uint64_t files = platform::raiseOpenFilesLimit(wanted);
    if (files >= wanted) return;
    maxConnections_ = files > 2 * kOtherDescriptors
                          ? static_cast<unsigned>(files - kOtherDescriptors)
                          : static_cast<unsigned>(files / 2);
    if (askedConnections_ != 0)
        reporter_.problem("tcp: at most " + std::to_string(maxConnections_.load()) +
                          " connections at once: the process may open only " +
                          std::to_string(files) + " files");
}

bool StreamReceiver::open() {
    if (ready()) return true;
    std::string problem;
    if (!listeners_.open(settings_.ipv6, problem)) {
        reporter_.problem(problem);
        failed_.store(true, std::memory_order_release);
        return false;
    }
    settleConnectionLimit();
    ready_.store(true, std::memory_order_release);
    return true;
}

void StreamReceiver::run() {
    if (!failed() && open()) {
        Loop loop(*this);
        if (sharedGuard_) {
            loop.run(*sharedGuard_);
        } else {
            MemoryGuard guard(reporter_);
            loop.run(guard);
        }
    }
    list_.close();
}

void* streamReceiver(void* ptr) {
    platform::nameThisThread("tcp");
    platform::raiseThisThreadPriority();
    static_cast<StreamReceiver*>(ptr)->run();
    return nullptr;
}
