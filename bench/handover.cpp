// Restarts and a crash under load, with and without the socket handed over: the real server,
// the throughput benchmark's load generator (4 senders of 200-byte texts by default) and its
// read-back, which finds every message on disk or counts it lost.
//
//   handover_bench                          both scenarios, handed and bound, 100,000/s
//   handover_bench --scenario restarts --restarts 5 --every 3
//   handover_bench --scenario kill --seconds 45 --kill-at 15
//   handover_bench --mode handed            only with the socket handed over
//   handover_bench --transport tcp --rate 20000 --relays
//                                           restarts with the load over TCP connections
//
// "handed": the benchmark binds the UDP port once (16 MiB receive buffer, as the server asks
// for its own) and hands it to every start with LISTEN_FDS, as a service manager does.
// "bound": every start binds its own socket, as without a service manager.
//
// Over TCP (restarts only): --senders connections of the kit's stream load (even ones
// octet-counted, odd ones LF-framed), each reconnecting when the server closes it, and with
// --relays two rsyslog relays (octet-counted to 127.0.0.1, LF-framed to ::1), each fed over
// TCP at --relay-rate. "handed": the benchmark is the service manager, a notify socket and a
// descriptor store that hands everything stored back to the next start (the server's
// listeners, and the connections a server that carries them stores at its stop); "bound": no
// manager. Every message is looked for on disk after the last stop; reconnects are counted
// (rsyslog's by the new source ports its connections to the server show).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/files.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/notify.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "throughput/common.h"
#include "throughput/load.h"
#include "throughput/readback.h"

namespace {

struct Settings {
    std::string scenario = "both";  // restarts, kill, both
    std::string mode = "both";      // handed, bound, both
    std::string transport = "udp";  // udp, tcp
    bool relays = false;            // tcp: the two rsyslog relays too
    double relayRate = 1000;        // each relay's feed, messages/s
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

// One client of a TCP run, as the table shows it.
struct TcpFigures {
    std::string title;
    uint64_t sent = 0, lost = 0, duplicated = 0, outOfOrder = 0, foreign = 0, reconnects = 0;
};

// The source ports of the relays' connections to `port` by the relay's address: rsyslog
// connects from 127.0.0.1 and ::1, the kit's senders from 127.0.0.2 and on.
void collectRelayPorts(unsigned short port, std::map<std::string, std::set<unsigned short>>& seen) {
    for (const testutil::TcpSocketRow& row : testutil::tcpConnectionsOfPort(port))
        if (row.remotePort == port &&
            (row.localAddress == "127.0.0.1" || row.localAddress == "::1"))
            seen[row.localAddress].insert(row.localPort);
}

std::vector<TcpFigures> tcpRestarts(const Settings& s, bool handed) {
    const std::string mode = handed ? "handed" : "bound";
    testutil::TempDir work;
    const std::string logs = work.file("logs");
    testutil::writeFile(work.file("config.xml"), std::string("<settings><tcp>true</tcp>") +
                                                     (s.relays ? "<ipv6>true</ipv6>" : "") +
                                                     "</settings>\n");
    std::unique_ptr<testutil::NotifyListener> notify;
    std::unique_ptr<testutil::DescriptorStore> store;
    testutil::ScopedEnv env;
    env.set("NOTIFY_SOCKET", "");
    if (handed) {
        notify.reset(new testutil::NotifyListener(work.file("notify.sock")));
        store.reset(new testutil::DescriptorStore(*notify));
        env.set("NOTIFY_SOCKET", notify->path());
    }
    std::vector<std::string> notes;
    const auto start = [&] {
        std::unique_ptr<testutil::ServerProcess> p(new testutil::ServerProcess(
            {"-p", std::to_string(s.port), "-od", logs}, work.path(), "", s.binary, 0, -1, -1,
            handed ? store->handed() : std::vector<int>(), handed ? store->names() : ""));
        if (handed ? !store->pump("READY=1", 60000) : !testutil::waitTcpListening(s.port))
            notes.push_back("a start was not ready: " + p->err().substr(0, 300));
        return p;
    };
    const auto stop = [&](testutil::ServerProcess& p) {
        const int status = handed ? testutil::stopTakingStore(p, *store, SIGTERM, 120000)
                                  : p.stop(SIGTERM, 120000);
        if (status != 0) notes.push_back("exit status " + std::to_string(status));
        if (!p.err().empty()) notes.push_back("stderr: " + p.err().substr(0, 300));
    };
    std::unique_ptr<testutil::ServerProcess> server = start();

    struct Relay {
        const char* framing;
        const char* target;
        std::unique_ptr<testutil::ServerProcess> process;
        std::unique_ptr<testutil::StreamLoad> feed;
    };
    std::vector<Relay> relays;
    if (s.relays) {
        relays.push_back({"octet-counted", "127.0.0.1", nullptr, nullptr});
        relays.push_back({"traditional", "::1", nullptr, nullptr});
    }
    for (size_t i = 0; i < relays.size(); ++i) {
        Relay& r = relays[i];
        const unsigned short relayPort = static_cast<unsigned short>(s.port + 1 + i);
        const std::string dir = work.file(std::string("rsyslog-") + r.framing);
        mkdir(dir.c_str(), 0700);
        testutil::writeFile(dir + "/rsyslog.conf",
                            "global(workDirectory=\"" + dir +
                                "\")\nmodule(load=\"imtcp\")\n"
                                "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                                std::to_string(relayPort) +
                                "\" ruleset=\"relay\")\n"
                                "template(name=\"asIs\" type=\"string\" string=\"%rawmsg%\")\n"
                                "ruleset(name=\"relay\") {\n  action(type=\"omfwd\" target=\"" +
                                r.target + "\" port=\"" + std::to_string(s.port) +
                                "\" protocol=\"tcp\" template=\"asIs\" TCP_Framing=\"" + r.framing +
                                "\")\n}\n");
        r.process = testutil::startRsyslog(dir);
        if (!testutil::waitTcpListening(relayPort))
            notes.push_back(std::string("rsyslog did not listen: ") + r.process->err());
        r.feed.reset(new testutil::StreamLoad(relayPort, 1, s.relayRate,
                                              testutil::StreamLoad::Framing::Lf, s.size,
                                              s.senders + static_cast<unsigned>(i)));
    }
    testutil::StreamLoad load(s.port, s.senders, s.rate, testutil::StreamLoad::Framing::Both,
                              s.size);
    if (!load.start()) notes.push_back(load.error());
    for (Relay& r : relays)
        if (!r.feed->start()) notes.push_back(r.feed->error());
    // Each relay's source ports: every one after its first is a reconnect.
    std::map<std::string, std::set<unsigned short>> relayPorts;
    const auto lookAtRelays = [&] { collectRelayPorts(s.port, relayPorts); };
    for (unsigned i = 0; i < s.restarts; ++i) {
        throughput::sleepSeconds(s.every);
        lookAtRelays();
        stop(*server);
        server = start();
        throughput::sleepSeconds(0.3);
        lookAtRelays();
    }
    throughput::sleepSeconds(s.every);
    load.stop();
    for (Relay& r : relays) r.feed->stop();
    lookAtRelays();
    // The last server reads what is on its way, then stops and writes it all.
    const double t0 = throughput::monoNow();
    for (int quiet = 0; quiet < 20 && throughput::monoNow() - t0 < 120;) {
        bool idle = true;
        for (const testutil::TcpSocketRow& row : testutil::tcpConnectionsOfPort(s.port))
            idle = idle && row.rxQueue == 0 && row.txQueue == 0;
        quiet = idle ? quiet + 1 : 0;
        throughput::sleepSeconds(0.05);
    }
    stop(*server);

    std::vector<TcpFigures> rows;
    const auto tally = [&](const std::string& title, unsigned sender, const std::string& address,
                           uint64_t sent, uint64_t reconnects) {
        const testutil::LoadTally t = testutil::tallyLoad(
            testutil::readSenderLog(logs + "/" + address), sender, sent, address);
        rows.push_back({title, sent, t.lost, t.duplicated, t.outOfOrder, t.foreign, reconnects});
    };
    TcpFigures clients{
        "tcp restarts, " + mode + ", " + std::to_string(s.senders) + " connections (both framings)",
        0,
        0,
        0,
        0,
        0,
        load.reconnects()};
    for (unsigned i = 0; i < s.senders; ++i) {
        tally("", i, testutil::SteadyLoad::address(i), load.sent(i), 0);
        clients.sent += rows.back().sent;
        clients.lost += rows.back().lost;
        clients.duplicated += rows.back().duplicated;
        clients.outOfOrder += rows.back().outOfOrder;
        clients.foreign += rows.back().foreign;
        rows.pop_back();
    }
    rows.push_back(clients);
    for (size_t i = 0; i < relays.size(); ++i) {
        const size_t ports = relayPorts[relays[i].target].size();
        tally("tcp restarts, " + mode + ", rsyslog " + relays[i].framing, s.senders + unsigned(i),
              relays[i].target, relays[i].feed->sent(0), ports > 1 ? ports - 1 : 0);
        relays[i].process->stop(SIGTERM, 10000);
    }
    for (const std::string& n : notes) rows.push_back({"    " + n, 0, 0, 0, 0, 0, 0});
    if (s.keep) work.keep();
    return rows;
}

void print(const std::vector<TcpFigures>& rows, unsigned restarts) {
    for (const TcpFigures& f : rows) {
        if (f.sent == 0) {
            std::printf("%s\n", f.title.c_str());
            continue;
        }
        std::printf(
            "%-62s sent %9llu  lost %7llu (%.1f a restart)  duplicated %llu  out of order %llu"
            "  foreign %llu  reconnects %llu\n",
            f.title.c_str(), static_cast<unsigned long long>(f.sent),
            static_cast<unsigned long long>(f.lost),
            restarts ? static_cast<double>(f.lost) / restarts : 0.0,
            static_cast<unsigned long long>(f.duplicated),
            static_cast<unsigned long long>(f.outOfOrder),
            static_cast<unsigned long long>(f.foreign),
            static_cast<unsigned long long>(f.reconnects));
    }
    std::fflush(stdout);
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
        else if (a == "--transport")
            s.transport = value();
        else if (a == "--relays")
            s.relays = true;
        else if (a == "--relay-rate")
            s.relayRate = std::atof(value().c_str());
        else if (a == "--size")
            s.size = static_cast<size_t>(std::atoi(value().c_str()));
        else if (a == "--keep")
            s.keep = true;
        else {
            std::printf(
                "usage: handover_bench [--scenario restarts|kill|both] "
                "[--mode handed|bound|both] [--rate N] [--senders N] [--restarts N] "
                "[--every S] [--seconds S] [--kill-at S] [--port P] [--binary PATH] "
                "[--transport udp|tcp] [--relays] [--relay-rate N] [--size BYTES] [--keep]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    std::printf("%s, %.0f msgs/s, %u senders, %zu-byte texts\n", s.binary.c_str(), s.rate,
                s.senders, s.size);
    if (s.transport == "tcp") {
        std::printf("over TCP, %u restarts %.1f s apart%s\n", s.restarts, s.every,
                    s.relays ? ", with two rsyslog relays" : "");
        for (const bool handed : {true, false}) {
            if (s.mode != "both" && s.mode != (handed ? "handed" : "bound")) continue;
            print(tcpRestarts(s, handed), s.restarts);
        }
        return 0;
    }
    for (const bool handed : {true, false}) {
        if (s.mode != "both" && s.mode != (handed ? "handed" : "bound")) continue;
        if (s.scenario != "kill") print(restarts(s, handed));
        if (s.scenario != "restarts") print(killed(s, handed));
    }
    return 0;
}
