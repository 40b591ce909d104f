// RELP on the real binary with rsyslog's omrelp as the client (fed over TCP by a numbered load
// of ours, on loopback), in two parts. It prints figures and asserts nothing.
//
// The table: a run of --messages at --rate as it is, then with an orderly restart (the
// listening sockets handed over, as a service manager does), a kill and a new start, and the
// disk full for a few seconds (a tmpfs of its own; root), with the journal and without one,
// each in the middle of the run: messages sent, stored, lost, stored twice, out of order, and
// how long the run took until the last answer (without the three seconds of quiet that end it).
//
// The throughput: --messages as fast as the client sends them, over RELP, RELP over TLS and
// plain TCP (omfwd, octet-counted), with journal_sync_ms 0 and 10, and rsyslog's own RELP
// receiver (imrelp) under the same client: messages a second from the first to the last
// stored, and the receiving process's CPU time per message.
//
//   bash scripts/build-program.sh build/bench relp_bench
//   build/bench/relp_bench [--messages N] [--rate R] [--part table|throughput|all]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/logs.h"
#include "kit/procfs.h"
#include "kit/relp.h"
#include "kit/server.h"
#include "kit/tls.h"

namespace {

using testutil::cpuSeconds;
using testutil::ServerProcess;

constexpr unsigned kStreams = 4;
// How long no further answer must come before a run counts as ended; the time a run took is
// told without it.
constexpr int64_t kQuietMs = 3000;

struct Ports {
    unsigned short udp, relp, tcp, relay, imrelp;
    explicit Ports(unsigned short base)
        : udp(base),
          relp(static_cast<unsigned short>(base + 1)),
          tcp(static_cast<unsigned short>(base + 2)),
          relay(static_cast<unsigned short>(base + 3)),
          imrelp(static_cast<unsigned short>(base + 4)) {}
};

// One server of ours in a directory of its own: config.xml, its logs and statistics.
class Server {
  public:
    Server(const testutil::TempDir& dir, const Ports& ports, const std::string& logs,
           const std::string& more)
        : dir_(dir), ports_(ports), logs_(logs) {
        unlink(dir.file("stats.prom").c_str());
        testutil::writeFile(
            dir.file("config.xml"),
            "<settings><output_dir>" + logs + "</output_dir><port>" + std::to_string(ports.udp) +
                "</port><stats_file>" + dir.file("stats.prom") +
                "</stats_file><stats_interval>1</stats_interval>" + more + "</settings>\n");
    }
    bool start(const std::vector<int>& handed = {}) {
        process_.reset(new ServerProcess({}, dir_.path(), "", "", 0, -1, -1, handed,
                                         handed.empty() ? "" : "udp:relp"));
        return process_->waitListening(ports_.udp) && testutil::waitTcpListening(ports_.relp);
    }
    ServerProcess& process() { return *process_; }
    int stop(int signal = SIGTERM) { return process_->stop(signal); }
    // The statistics file as it stands (written every second), or with `now` as the server
    // writes it now (SIGUSR1 asks for the file at once).
    std::map<std::string, std::string> stats(bool now = false) {
        if (now) return testutil::statsNow(*process_, dir_.file("stats.prom"));
        return testutil::promSamples(testutil::readFile(dir_.file("stats.prom")));
    }
    uint64_t figure(const std::string& name, bool now = false) {
        return std::strtoull(stats(now)[name].c_str(), nullptr, 10);
    }
    // Messages the dispatcher has taken (every sender, any transport).
    uint64_t dispatched() {
        uint64_t sum = 0;
        for (const auto& [name, value] : stats(true))
            if (name.compare(0, 32, "brindleaf_sender_datagrams_total") == 0)
                sum += std::strtoull(value.c_str(), nullptr, 10);
        return sum;
    }
    // Something answered, then nothing more for kQuietMs: the relay's queue is empty.
    bool quiet(int timeoutMs) {
        uint64_t last = UINT64_MAX;
        int64_t since = platform::monotonicMs();
        return testutil::eventually(
            [&] {
                const uint64_t now = figure("brindleaf_relp_acknowledged_total");
                if (now != last) {
                    last = now;
                    since = platform::monotonicMs();
                }
                return now > 0 && platform::monotonicMs() - since >= kQuietMs;
            },
            timeoutMs, 100);
    }
    std::string relayed() const { return testutil::readSenderLog(logs_ + "/127.0.0.1"); }

  private:
    const testutil::TempDir& dir_;
    Ports ports_;
    std::string logs_;
    std::unique_ptr<ServerProcess> process_;
};

std::string relpSettings(const Ports& ports, const std::string& more = "") {
    return "<relp>true</relp><relp_port>" + std::to_string(ports.relp) + "</relp_port>" + more;
}

// ---- The table ------------------------------------------------------------------------------

enum class Event { None, Restart, RestartSyncing, Kill, KillSyncing, DiskFull, DiskFullNoJournal };

const char* nameOf(Event e) {
    switch (e) {
        case Event::None:
            return "as it is";
        case Event::Restart:
            return "orderly restart, sockets handed over";
        case Event::RestartSyncing:
            return "the same, journal_sync_ms 10";
        case Event::Kill:
            return "SIGKILL, then a new start";
        case Event::KillSyncing:
            return "the same, journal_sync_ms 10";
        case Event::DiskFull:
            return "disk full for 3 s";
        case Event::DiskFullNoJournal:
            return "the same, no journal (24 MiB disk)";
    }
    return "";
}

void tableRow(Event event, const Ports& ports, uint64_t messages, double rate) {
    testutil::TempDir dir;
    std::unique_ptr<testutil::SmallDisk> disk;
    std::string logs = dir.file("logs");
    if (event == Event::DiskFull || event == Event::DiskFullNoJournal) {
        // 24 MiB: no room for a journal segment (32 MiB), the server runs without one.
        disk.reset(new testutil::SmallDisk(dir.file("disk"), event == Event::DiskFull
                                                                 ? "size=128m,mode=0755"
                                                                 : "size=24m,mode=0755"));
        if (!disk->mounted()) {
            std::printf("| %-38s | skipped: %s |\n", nameOf(event), disk->why().c_str());
            return;
        }
        logs = disk->file("logs");
    }
    const int udp = testutil::bindWildcardSocket(AF_INET, SOCK_DGRAM, ports.udp);
    const int listener =
        testutil::bindWildcardSocket(AF_INET, SOCK_STREAM, ports.relp, true, true, 64);
    Server server(dir, ports, logs,
                  relpSettings(ports, event == Event::KillSyncing || event == Event::RestartSyncing
                                          ? "<journal_sync_ms>10</journal_sync_ms>"
                                          : ""));
    if (udp < 0 || listener < 0 || !server.start({udp, listener})) {
        std::printf("| %-38s | the server did not start |\n", nameOf(event));
        return;
    }
    std::unique_ptr<ServerProcess> relay =
        testutil::startRelpRelay(dir.file("relay"), ports.relay, ports.relp);
    testutil::waitTcpListening(ports.relay);
    const uint64_t perStream = messages / kStreams;
    std::thread load([&] { testutil::sendRelpLoad(ports.relay, kStreams, perStream, rate); });
    const int64_t begin = platform::monotonicMs();
    // The middle of the run.
    while (platform::monotonicMs() - begin <
           static_cast<int64_t>(static_cast<double>(messages) * 500 / rate))
        platform::sleepMs(10);
    switch (event) {
        case Event::None:
            break;
        case Event::Restart:
        case Event::RestartSyncing:
        case Event::Kill:
        case Event::KillSyncing:
            server.stop(event == Event::Restart || event == Event::RestartSyncing ? SIGTERM
                                                                                  : SIGKILL);
            server.start({udp, listener});
            break;
        case Event::DiskFull:
        case Event::DiskFullNoJournal:
            disk->fill();
            platform::sleepMs(3000);
            disk->unfill();
            break;
    }
    load.join();
    server.quiet(600000);
    const double took = static_cast<double>(platform::monotonicMs() - begin - kQuietMs) / 1000.0;
    relay->stop(SIGTERM, 10000);
    server.stop();
    close(udp);
    close(listener);
    testutil::LoadTally all;
    const std::string log = server.relayed();
    for (unsigned s = 0; s < kStreams; ++s) {
        const testutil::LoadTally t = testutil::tallyRelpLoad(log, s, perStream);
        all.present += t.present;
        all.lost += t.lost;
        all.duplicated += t.duplicated;
        all.outOfOrder += t.outOfOrder;
        all.foreign += t.foreign;
    }
    std::printf("| %-38s | %8" PRIu64 " | %8" PRIu64 " | %6" PRIu64 " | %12" PRIu64 " | %12" PRIu64
                " | %7.1f |\n",
                nameOf(event), perStream * kStreams, all.present, all.lost, all.duplicated,
                all.outOfOrder, took);
    std::fflush(stdout);
}

// ---- The throughput ---------------------------------------------------------------------------

struct Pki {
    testutil::TempDir dir;
    testutil::TestPki pki{dir.path()};
    bool ok = pki.makeCa("ca") &&
              pki.makeCertificate("server", "ca", "server.test", {"server.test"}) &&
              pki.makeCertificate("client", "ca", "client.test", {"client.test"});
    std::string tlsSettings() const {
        return "<tls_certificate>" + pki.crt("server") + "</tls_certificate><tls_key>" +
               pki.key("server") + "</tls_key><tls_ca>" + pki.crt("ca") +
               "</tls_ca><tls_client_auth>required</tls_client_auth>"
               "<tls_permitted_peer>client.test</tls_permitted_peer>";
    }
    testutil::RelpTlsFiles files() const {
        return {pki.crt("ca"), pki.crt("client"), pki.key("client"), "server.test"};
    }
};

// rsyslogd taking the load over TCP and sending it on with omfwd over TCP, octet-counted.
std::unique_ptr<ServerProcess> startTcpRelay(const std::string& work, unsigned short inPort,
                                             unsigned short port) {
    mkdir(work.c_str(), 0700);
    testutil::writeFile(work + "/rsyslog.conf",
                        "global(workDirectory=\"" + work +
                            "\")\nmodule(load=\"imtcp\")\n"
                            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                            std::to_string(inPort) +
                            "\" ruleset=\"relay\")\nruleset(name=\"relay\") {\n"
                            "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                            std::to_string(port) +
                            "\" protocol=\"tcp\" TCP_Framing=\"octet-counted\""
                            " queue.type=\"LinkedList\" queue.size=\"2000000\")\n}\n");
    return testutil::startRsyslog(work);
}

enum class Transport { Relp, RelpTls, Tcp };

void throughputRow(const char* name, Transport transport, unsigned syncMs, const Ports& ports,
                   const Pki& pki, uint64_t messages) {
    testutil::TempDir dir;
    std::string more = "<journal_sync_ms>" + std::to_string(syncMs) + "</journal_sync_ms>";
    if (transport == Transport::Tcp) more += "<tcp>true</tcp>";
    more += relpSettings(ports, transport == Transport::RelpTls
                                    ? "<relp_tls>true</relp_tls>" + pki.tlsSettings()
                                    : "");
    // TCP on a port of its own: the UDP port's number, TCP beside it.
    Server server(dir, ports, dir.file("logs"), more);
    if (!server.start()) {
        std::printf("| %-34s | the server did not start |\n", name);
        return;
    }
    const testutil::RelpTlsFiles files = pki.files();
    std::unique_ptr<ServerProcess> relay =
        transport == Transport::Tcp
            ? startTcpRelay(dir.file("relay"), ports.relay, ports.udp)
            : testutil::startRelpRelay(dir.file("relay"), ports.relay, ports.relp,
                                       transport == Transport::RelpTls ? &files : nullptr);
    testutil::waitTcpListening(ports.relay);
    const double cpu0 = cpuSeconds(server.process().pid());
    const int64_t begin = platform::monotonicMs();
    std::thread load(
        [&] { testutil::sendRelpLoad(ports.relay, kStreams, messages / kStreams, 0); });
    const uint64_t total = messages / kStreams * kStreams;
    testutil::eventually([&] { return server.dispatched() >= total; }, 300000, 20);
    const int64_t tookMs = platform::monotonicMs() - begin;
    const double cpu = cpuSeconds(server.process().pid()) - cpu0;
    const uint64_t got = server.dispatched();
    load.join();
    relay->stop(SIGTERM, 10000);
    server.stop();
    std::printf(
        "| %-34s | %8u | %9.0f | %13.2f |%s\n", name, syncMs,
        static_cast<double>(got) * 1000.0 / static_cast<double>(std::max<int64_t>(tookMs, 1)),
        cpu * 1e6 / static_cast<double>(std::max<uint64_t>(got, 1)),
        got < total ? " (not all stored)" : "");
    std::fflush(stdout);
}

void imrelpRow(const Ports& ports, uint64_t messages) {
    testutil::TempDir dir;
    const std::string file = dir.file("imrelp.log");
    std::unique_ptr<ServerProcess> receiver =
        testutil::startImrelp(dir.file("imrelp"), ports.imrelp, file);
    testutil::waitTcpListening(ports.imrelp);
    std::unique_ptr<ServerProcess> relay =
        testutil::startRelpRelay(dir.file("relay"), ports.relay, ports.imrelp);
    testutil::waitTcpListening(ports.relay);
    const double cpu0 = cpuSeconds(receiver->pid());
    const int64_t begin = platform::monotonicMs();
    std::thread load(
        [&] { testutil::sendRelpLoad(ports.relay, kStreams, messages / kStreams, 0); });
    const uint64_t total = messages / kStreams * kStreams;
    const auto lines = [&] {
        return static_cast<uint64_t>(testutil::occurrences(testutil::readFile(file), "\n"));
    };
    testutil::eventually([&] { return lines() >= total; }, 300000, 20);
    const int64_t tookMs = platform::monotonicMs() - begin;
    const double cpu = cpuSeconds(receiver->pid()) - cpu0;
    const uint64_t got = lines();
    load.join();
    relay->stop(SIGTERM, 10000);
    receiver->stop(SIGTERM, 10000);
    std::printf(
        "| %-34s | %8s | %9.0f | %13.2f |%s\n", "rsyslog imrelp (omfile)", "-",
        static_cast<double>(got) * 1000.0 / static_cast<double>(std::max<int64_t>(tookMs, 1)),
        cpu * 1e6 / static_cast<double>(std::max<uint64_t>(got, 1)),
        got < total ? " (not all stored)" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t messages = 100000;
    double rate = 20000;
    std::string part = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--messages") messages = std::strtoull(argv[i + 1], nullptr, 10);
        if (arg == "--rate") rate = std::strtod(argv[i + 1], nullptr);
        if (arg == "--part") part = argv[i + 1];
    }
    if (!testutil::fileExists(testutil::kRsyslogd)) {
        std::fprintf(stderr, "rsyslogd missing: scripts/setup.sh installs rsyslog-relp\n");
        return 1;
    }
    const Ports ports(static_cast<unsigned short>(31000 + (getpid() % 500) * 10));
    if (part == "all" || part == "table") {
        std::printf("omrelp, %" PRIu64 " messages at %.0f/s from %u streams\n\n", messages, rate,
                    kStreams);
        std::printf("| %-38s | %8s | %8s | %6s | %12s | %12s | %7s |\n", "case", "sent", "stored",
                    "lost", "stored twice", "out of order", "took s");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(),
                    std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                    std::string(8, '-').c_str(), std::string(14, '-').c_str(),
                    std::string(14, '-').c_str(), std::string(9, '-').c_str());
        for (Event e : {Event::None, Event::Restart, Event::RestartSyncing, Event::Kill,
                        Event::KillSyncing, Event::DiskFull, Event::DiskFullNoJournal})
            tableRow(e, ports, messages, rate);
        std::printf("\n");
    }
    if (part == "all" || part == "throughput") {
        Pki pki;
        if (!pki.ok) std::fprintf(stderr, "certificates: %s\n", pki.pki.error().c_str());
        std::printf("%" PRIu64 " messages, as fast as omrelp (or omfwd) sends them\n\n", messages);
        std::printf("| %-34s | %8s | %9s | %13s |\n", "receiver", "sync ms", "msg/s", "CPU us/msg");
        std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
                    std::string(11, '-').c_str(), std::string(15, '-').c_str());
        for (unsigned syncMs : {0u, 10u}) {
            throughputRow("brindleaf RELP", Transport::Relp, syncMs, ports, pki, messages);
            throughputRow("brindleaf RELP over TLS", Transport::RelpTls, syncMs, ports, pki,
                          messages);
            throughputRow("brindleaf TCP (omfwd)", Transport::Tcp, syncMs, ports, pki, messages);
        }
        imrelpRow(ports, messages);
    }
    return 0;
}
