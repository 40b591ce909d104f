// Restarts and a crash under load, with and without the socket handed over: the real server,
// the throughput benchmark's load generator (4 senders of 200-byte texts by default) and its
// read-back, which finds every message on disk or counts it lost.
//
//   handover_bench                          both scenarios, handed and bound, 100,000/s
//   handover_bench --scenario restarts --restarts 5 --every 3
//   handover_bench --scenario kill --seconds 45 --kill-at 15
//   handover_bench --mode handed            only with the socket handed over
//
// "handed": the benchmark binds the UDP port once (16 MiB receive buffer, as the server asks
// for its own) and hands it to every start with LISTEN_FDS, as a service manager does.
// "bound": every start binds its own socket, as without a service manager.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/procfs.h"
#include "kit/server.h"
#include "throughput/common.h"
#include "throughput/load.h"
#include "throughput/readback.h"

namespace {

struct Settings {
    std::string scenario = "both";  // restarts, kill, both
    std::string mode = "both";      // handed, bound, both
    double rate = 100000;
    unsigned senders = 4;
    size_t size = 200;
    unsigned restarts = 5;
    double every = 3;     // seconds between restarts
    double seconds = 45;  // the kill scenario's load
    double killAt = 15;   // SIGKILL this long after the load began
    uint16_t port = 15530;
    std::string binary = testutil::binaryPath();
    bool keep = false;
};

struct Figures {
    std::string title;
    uint64_t sent = 0, delivered = 0, duplicated = 0, outOfOrder = 0, malformed = 0;
    uint64_t socketDrops = 0;  // the kernel's drops on the handed socket (handed mode only)
    double offered = 0;        // msgs/s the generator reached
    double loadAverage = 0;
    std::vector<std::string> notes;
};

int handedSocket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bytes = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

unsigned long queuedBytes(uint16_t port) {
    unsigned long bytes = 0;
    for (const testutil::UdpSocketRow& row : testutil::udpSocketsOnPort(port)) bytes += row.rxQueue;
    return bytes;
}

class Run {
  public:
    Run(const Settings& s, bool handed, const std::string& title) : s_(s), handed_(handed) {
        f_.title = title;
        if (handed) fd_ = handedSocket(s.port);
    }
    ~Run() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return !handed_ || fd_ >= 0; }
    std::unique_ptr<testutil::ServerProcess> start() {
        std::vector<int> fds;
        if (handed_) fds.push_back(fd_);
        std::unique_ptr<testutil::ServerProcess> p(new testutil::ServerProcess(
            {"-p", std::to_string(s_.port), "-od", work_.file("logs")}, work_.path(), "", s_.binary,
            0, -1, -1, fds, handed_ ? "udp-ipv4-" + std::to_string(s_.port) : ""));
        if (!handed_ && !p->waitListening(s_.port, 30000))
            f_.notes.push_back("a start did not bind");
        return p;
    }
    void stop(testutil::ServerProcess& p, int sig) {
        const int status = p.stop(sig, 120000);
        if (sig == SIGTERM && status != 0)
            f_.notes.push_back("exit status " + std::to_string(status));
        const std::string err = p.err();
        if (!err.empty()) f_.notes.push_back("stderr: " + err.substr(0, 300));
    }
    // The load on a thread of its own, for `seconds`.
    void load(double seconds) {
        opt_.senders = s_.senders;
        opt_.size = s_.size;
        opt_.port = s_.port;
        f_.loadAverage = testutil::loadAverage();
        loader_ = std::thread(
            [this, seconds] { result_ = throughput::runLoad(opt_, s_.rate, seconds, 0); });
    }
    // After the load: the last server reads what is queued and stops; the files are read back.
    Figures finish(std::unique_ptr<testutil::ServerProcess> last) {
        loader_.join();
        const double t0 = throughput::monoNow();
        while (queuedBytes(s_.port) > 0 && throughput::monoNow() - t0 < 120) usleep(20000);
        if (handed_) f_.socketDrops = last->socketRow(s_.port).drops;
        stop(*last, SIGTERM);
        if (!result_.error.empty()) f_.notes.push_back("load: " + result_.error);
        f_.sent = result_.sent;
        f_.offered = result_.seconds > 0 ? static_cast<double>(result_.sent) / result_.seconds : 0;
        const throughput::Tally t =
            throughput::readOutput(opt_, work_.file("logs"), result_.sentPer);
        for (const throughput::SenderTally& st : t.senders) {
            f_.delivered += st.delivered;
            f_.duplicated += st.duplicated;
            f_.outOfOrder += st.outOfOrder;
            f_.malformed += st.malformed;
        }
        f_.malformed += t.malformed;
        for (const std::string& n : t.notes) f_.notes.push_back(n);
        if (s_.keep) {
            work_.keep();
            f_.notes.push_back("kept " + work_.path());
        }
        return f_;
    }

  private:
    const Settings& s_;
    const bool handed_;
    int fd_ = -1;
    testutil::TempDir work_;
    throughput::Options opt_;
    throughput::LoadResult result_;
    std::thread loader_;
    Figures f_;
};

Figures restarts(const Settings& s, bool handed) {
    Run run(s, handed, std::string("restarts, ") + (handed ? "handed" : "bound"));
    if (!run.ok()) return Figures{"cannot bind the port", 0, 0, 0, 0, 0, 0, 0, 0, {}};
    std::unique_ptr<testutil::ServerProcess> server = run.start();
    if (!handed) server->waitListening(s.port, 30000);
    run.load(s.every * (s.restarts + 1));
    for (unsigned i = 0; i < s.restarts; ++i) {
        throughput::sleepSeconds(s.every);
        run.stop(*server, SIGTERM);
        server = run.start();
    }
    return run.finish(std::move(server));
}

Figures killed(const Settings& s, bool handed) {
    Run run(s, handed, std::string("kill, ") + (handed ? "handed" : "bound"));
    if (!run.ok()) return Figures{"cannot bind the port", 0, 0, 0, 0, 0, 0, 0, 0, {}};
    std::unique_ptr<testutil::ServerProcess> server = run.start();
    run.load(s.seconds);
    throughput::sleepSeconds(s.killAt);
    run.stop(*server, SIGKILL);
    server = run.start();
    return run.finish(std::move(server));
}

void print(const Figures& f) {
    const uint64_t lost = f.sent > f.delivered ? f.sent - f.delivered : 0;
    std::printf(
        "%-20s sent %10llu (%.0f/s)  lost %8llu  duplicated %llu  out of order %llu"
        "  malformed %llu  kernel drops on the handed socket %llu  (load average %.1f)\n",
        f.title.c_str(), static_cast<unsigned long long>(f.sent), f.offered,
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(f.duplicated),
        static_cast<unsigned long long>(f.outOfOrder), static_cast<unsigned long long>(f.malformed),
        static_cast<unsigned long long>(f.socketDrops), f.loadAverage);
    for (const std::string& n : f.notes) std::printf("    %s\n", n.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario")
            s.scenario = value();
        else if (a == "--mode")
            s.mode = value();
        else if (a == "--rate")
            s.rate = std::atof(value().c_str());
        else if (a == "--senders")
            s.senders = static_cast<unsigned>(std::atoi(value().c_str()));
        else if (a == "--restarts")
            s.restarts = static_cast<unsigned>(std::atoi(value().c_str()));
        else if (a == "--every")
            s.every = std::atof(value().c_str());
        else if (a == "--seconds")
            s.seconds = std::atof(value().c_str());
        else if (a == "--kill-at")
            s.killAt = std::atof(value().c_str());
        else if (a == "--port")
            s.port = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (a == "--binary")
            s.binary = value();
        else if (a == "--keep")
            s.keep = true;
        else {
            std::printf(
                "usage: handover_bench [--scenario restarts|kill|both] "
                "[--mode handed|bound|both] [--rate N] [--senders N] [--restarts N] "
                "[--every S] [--seconds S] [--kill-at S] [--port P] [--binary PATH] "
                "[--keep]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    std::printf("%s, %.0f msgs/s, %u senders, %zu-byte texts\n", s.binary.c_str(), s.rate,
                s.senders, s.size);
    for (const bool handed : {true, false}) {
        if (s.mode != "both" && s.mode != (handed ? "handed" : "bound")) continue;
        if (s.scenario != "kill") print(restarts(s, handed));
        if (s.scenario != "restarts") print(killed(s, handed));
    }
    return 0;
}
