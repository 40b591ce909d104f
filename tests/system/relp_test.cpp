// RELP on the real binary: hostile frames from a hand-made client, and rsyslog's omrelp as the
// real client (plain and over TLS with a client certificate), relaying a numbered load it
// takes over TCP; an orderly restart with the listening sockets handed over, a kill and a new
// start, and a full disk, each in the middle of a run. Every socket is on loopback.
#include "kit/relp.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/notify.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "kit/tls.h"

using testutil::LoadTally;
using testutil::relpFrame;
using testutil::ServerProcess;
using testutil::TcpClient;

namespace {

constexpr unsigned kStreams = 2;

class Relp : public testutil::TempDirTest {
  protected:
    unsigned short port = testutil::pickUdpPort(0);
    unsigned short relpPort = static_cast<unsigned short>(port + 1);
    unsigned short relayPort = static_cast<unsigned short>(port + 2);
    std::string logs = dir.file("logs");

    void configure(const std::string& more = "") {
        unlink(dir.file("stats.prom").c_str());
        testutil::writeFile(dir.file("config.xml"),
                            "<settings><output_dir>" + logs + "</output_dir><port>" +
                                std::to_string(port) + "</port><stats_file>" +
                                dir.file("stats.prom") +
                                "</stats_file><stats_interval>1</stats_interval>" + more +
                                "<relp>true</relp><relp_port>" + std::to_string(relpPort) +
                                "</relp_port></settings>\n");
    }
    std::unique_ptr<ServerProcess> start(const std::vector<int>& handed = {},
                                         const std::string& names = "") {
        std::unique_ptr<ServerProcess> server(
            new ServerProcess({}, dir.path(), "", "", 0, -1, -1, handed, names));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        EXPECT_TRUE(testutil::waitTcpListening(relpPort)) << server->err();
        return server;
    }
    std::map<std::string, std::string> stats() {
        return testutil::promSamples(testutil::readFile(dir.file("stats.prom")));
    }
    std::string relayed() const { return testutil::readSenderLog(logs + "/127.0.0.1"); }
    // Every stream's messages 0..count-1 in the relayed log; returns the duplicates.
    uint64_t expectEvery(uint64_t count, uint64_t mayRepeat = 0) {
        const std::string log = relayed();
        uint64_t duplicated = 0;
        for (unsigned s = 0; s < kStreams; ++s) {
            const LoadTally tally = testutil::tallyRelpLoad(log, s, count);
            EXPECT_TRUE(tally.lost == 0 && tally.outOfOrder == 0 && tally.foreign == 0)
                << "stream " << s << ": " << tally.describe();
            duplicated += tally.duplicated;
        }
        EXPECT_LE(duplicated, mayRepeat);
        if (::testing::Test::HasFailure()) dir.keep();
        return duplicated;
    }
    // Waits until the server has answered something and then nothing more for two seconds:
    // the relay's queue is empty (its files are written only at the stop, or after a minute).
    bool relayQuiet(int timeoutMs) {
        std::string last;
        int64_t since = platform::monotonicMs();
        return testutil::eventually(
            [&] {
                const std::string now = stats()["brindleaf_relp_acknowledged_total"];
                if (now != last) {
                    last = now;
                    since = platform::monotonicMs();
                }
                return !now.empty() && now != "0" && platform::monotonicMs() - since >= 2000;
            },
            timeoutMs, 100);
    }
};

// Each way a client breaks RELP closes its own session, at once, with the messages before the
// fault kept and counted by reason; one line tells of it (the rest within the second are
// counted in the next). Each client has its own address, so its directory holds its messages.
TEST_F(Relp, HostileFramesCloseTheirSessionAndKeepWhatCameBefore) {
    configure();
    std::unique_ptr<ServerProcess> server = start();
    const std::string good = relpFrame(2, "syslog", "<13>before the fault");
    const struct Case {
        const char* name;
        std::string bytes;
        bool closes;         // the server closes (else the client does, in mid-frame)
        bool keepsMessage2;  // "before the fault" is stored
        const char* reason;
    } cases[] = {
        {"data_too_long", testutil::relpOpen() + good + "3 syslog 131073 x", true, true,
         "data_too_long"},
        {"txnr", testutil::relpOpen() + good + "3x syslog 1 a\n", true, true, "txnr"},
        {"not_opened", good, true, false, "not_opened"},
        {"txnr_order", testutil::relpOpen() + good + "5 syslog 1 a\n", true, true, "txnr_order"},
        {"frame_cut", testutil::relpOpen() + good + "3 syslog 10 abc", false, true, "frame_cut"},
    };
    unsigned index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "127.0.0." + std::to_string(2 + index++);
        TcpClient client(address, relpPort);
        ASSERT_TRUE(client.send(c.bytes));
        if (c.closes) {
            EXPECT_TRUE(client.closedByServer(5000));
        } else {
            platform::sleepMs(100);
            client.close();
        }
    }
    // Each counted by its reason (the statistics file written at once on SIGUSR1).
    EXPECT_TRUE(testutil::eventually(
        [&] {
            kill(server->pid(), SIGUSR1);
            std::map<std::string, std::string> now = stats();
            for (const Case& c : cases) {
                if (now["brindleaf_relp_sessions_closed_total{reason=\"" + std::string(c.reason) +
                        "\"}"] != "1")
                    return false;
            }
            return true;
        },
        5000, 50))
        << testutil::readFile(dir.file("stats.prom"));
    EXPECT_EQ(server->stop(), 0);
    index = 0;
    for (const Case& c : cases) {
        const std::string address = "127.0.0." + std::to_string(2 + index++);
        const std::string log = testutil::readSenderLog(logs + "/" + address);
        EXPECT_EQ(testutil::occurrences(log, "<13>before the fault"), c.keepsMessage2 ? 1u : 0u)
            << c.name;
        EXPECT_EQ(testutil::occurrences(log, ";a\r\n") + testutil::occurrences(log, "abc"), 0u)
            << c.name;
    }
    // Five closes within a second or two: the first told, the rest at most once a second.
    const std::string err = server->err();
    EXPECT_NE(err.find("brindleaf: relp: closed the session of 127.0.0.2: DATALEN is over the "
                       "limit\n"),
              std::string::npos)
        << err;
    EXPECT_LE(testutil::occurrences(err, "relp: closed the session"), 4u) << err;
}

// A client that sends 100,000 commands without reading one answer is held by flow control,
// not broken, and costs the others nothing: another session is answered meanwhile. Once it
// reads, every command is answered, in order, and every message is stored once.
TEST_F(Relp, AClientThatReadsNoAnswerIsHeldNotBroken) {
    configure();
    std::unique_ptr<ServerProcess> server = start();
    constexpr uint32_t kCommands = 100000;
    TcpClient flood("127.0.0.2", relpPort);
    std::string bytes = testutil::relpOpen();
    for (uint32_t i = 0; i < kCommands; ++i)
        bytes += relpFrame(i + 2, "syslog", "<13>m" + std::to_string(i));
    std::atomic<bool> sent{false};
    std::thread writer([&] { sent = flood.send(bytes); });
    // Its answers pile up in the sockets' buffers, then in the server's (to a bound, after
    // which it is not read and its writes wait).
    platform::sleepMs(1000);
    {
        TcpClient other("127.0.0.3", relpPort);
        ASSERT_TRUE(other.send(testutil::relpOpen() + relpFrame(2, "syslog", "<13>other")));
        const std::vector<testutil::RelpReply> replies =
            testutil::readRelpReplies(other.fd(), 2, 5000);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].txnr, 2u);
        EXPECT_EQ(replies[1].data, "200 OK");
    }
    const std::vector<testutil::RelpReply> replies =
        testutil::readRelpReplies(flood.fd(), kCommands + 1, 30000);
    writer.join();
    EXPECT_TRUE(sent.load());
    ASSERT_EQ(replies.size(), kCommands + 1);
    for (uint32_t i = 0; i < replies.size(); ++i) {
        if (replies[i].txnr != i + 1 || replies[i].data.compare(0, 6, "200 OK") != 0) {
            ADD_FAILURE() << "answer " << i << ": " << replies[i].txnr << " " << replies[i].data;
            break;
        }
    }
    EXPECT_EQ(server->stop(), 0);
    const std::string log = testutil::readSenderLog(logs + "/127.0.0.2");
    EXPECT_EQ(testutil::splitCrLf(log).size(), kCommands);
    EXPECT_EQ(testutil::occurrences(log, ";<13>m99999\r\n"), 1u);
    EXPECT_EQ(server->err(), "");
}

// omrelp relaying 20,000 messages at 20,000 a second: every one stored once, in order, over
// plain RELP and over TLS with a client certificate checked by name; every one answered.
TEST_F(Relp, RsyslogOmrelpDeliversEveryMessageOnceInOrder) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog and rsyslog-relp";
    testutil::TestPki pki(dir.file("pki"));
    ASSERT_EQ(mkdir(dir.file("pki").c_str(), 0700), 0);
    ASSERT_TRUE(pki.makeCa("ca") &&
                pki.makeCertificate("server", "ca", "server.test", {"server.test"}) &&
                pki.makeCertificate("client", "ca", "client.test", {"client.test"}))
        << pki.error();
    constexpr uint64_t kPerStream = 10000;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "plain");
        testutil::removeTree(logs);
        configure(tls ? "<relp_tls>true</relp_tls><tls_certificate>" + pki.crt("server") +
                            "</tls_certificate><tls_key>" + pki.key("server") +
                            "</tls_key><tls_ca>" + pki.crt("ca") +
                            "</tls_ca><tls_client_auth>required</tls_client_auth>"
                            "<tls_permitted_peer>client.test</tls_permitted_peer>"
                      : "");
        std::unique_ptr<ServerProcess> server = start();
        const testutil::RelpTlsFiles files{pki.crt("ca"), pki.crt("client"), pki.key("client"),
                                           "server.test"};
        std::unique_ptr<ServerProcess> relay = testutil::startRelpRelay(
            dir.file(tls ? "relay-tls" : "relay"), relayPort, relpPort, tls ? &files : nullptr);
        ASSERT_TRUE(testutil::waitTcpListening(relayPort)) << relay->err();
        ASSERT_TRUE(testutil::sendRelpLoad(relayPort, kStreams, kPerStream, 20000));
        ASSERT_TRUE(testutil::eventually(
            [&] {
                return stats()["brindleaf_relp_acknowledged_total"] ==
                       std::to_string(kStreams * kPerStream);
            },
            30000, 50))
            << server->err() << relay->err();
        EXPECT_EQ(relay->stop(SIGTERM, 10000), 0);
        EXPECT_EQ(stats()["brindleaf_relp_messages_total"], std::to_string(kStreams * kPerStream));
        EXPECT_EQ(server->stop(), 0);
        EXPECT_EQ(server->err(), "");
        EXPECT_EQ(expectEvery(kPerStream), 0u);
    }
}

// An orderly restart with the listening sockets handed over, then a kill and a new start,
// each in the middle of a run: nothing is lost; the restart repeats nothing (every message
// the journal held was answered before the close, the rest was never taken), the kill at most
// what was stored and not yet answered, which the client sends again.
TEST_F(Relp, ARestartAndAKillInTheMiddleOfARunLoseNothing) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog and rsyslog-relp";
    const int udp = testutil::bindWildcardSocket(AF_INET, SOCK_DGRAM, port);
    const int listener =
        testutil::bindWildcardSocket(AF_INET, SOCK_STREAM, relpPort, true, true, 64);
    ASSERT_GE(udp, 0);
    ASSERT_GE(listener, 0);
    constexpr uint64_t kPerStream = 5000;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "orderly restart" : "kill");
        testutil::removeTree(logs);
        configure();
        std::unique_ptr<ServerProcess> server = start({udp, listener}, "udp:relp");
        std::unique_ptr<ServerProcess> relay = testutil::startRelpRelay(
            dir.file(signal == SIGTERM ? "relay-restart" : "relay-kill"), relayPort, relpPort);
        ASSERT_TRUE(testutil::waitTcpListening(relayPort)) << relay->err();
        std::thread load(
            [&] { EXPECT_TRUE(testutil::sendRelpLoad(relayPort, kStreams, kPerStream, 10000)); });
        ASSERT_TRUE(testutil::eventually(
            [&] {
                kill(server->pid(), SIGUSR1);
                return std::stoull("0" + stats()["brindleaf_relp_messages_total"]) > 2000;
            },
            20000, 20))
            << server->err() << relay->err() << testutil::readFile(dir.file("stats.prom"));
        server->stop(signal);
        server = start({udp, listener}, "udp:relp");
        load.join();
        ASSERT_TRUE(relayQuiet(60000)) << server->err() << relay->err();
        EXPECT_EQ(relay->stop(SIGTERM, 10000), 0);
        EXPECT_EQ(server->stop(), 0);
        EXPECT_EQ(server->err(), "");
        const uint64_t repeated = expectEvery(kPerStream, signal == SIGTERM ? 0 : 256);
        std::printf("%s: %llu messages stored twice\n",
                    signal == SIGTERM ? "orderly restart" : "kill",
                    static_cast<unsigned long long>(repeated));
    }
    close(udp);
    close(listener);
}

// A disk full for a moment in the middle of a run, then room again: nothing is lost, and a
// message is answered only once it is safe. With the journal recording (a disk of 96 MiB: the
// segments it made ready ahead take what comes meanwhile) the answers go on. While the journal
// does not record, a message is answered only once it is in its file, so no answer goes while
// the disk is full and the sender waits: the journal out of room (a disk of 16 MiB whose spares
// a flood of datagrams takes; it comes back once there is room), or no journal at all (the
// disk full from the start: its first segment cannot be made).
TEST_F(Relp, AFullDiskForAWhileLosesNothing) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog and rsyslog-relp";
    // A few hundred messages, slow enough that the disk fills in the middle of them.
    constexpr uint64_t kPerStream = 200;
    enum class Journal { kRecords, kOutOfRoom, kNone };
    const struct Case {
        const char* name;
        Journal journal;
        const char* disk;
    } cases[] = {
        {"the journal records", Journal::kRecords, "size=96m,mode=0755"},
        {"the journal out of room", Journal::kOutOfRoom, "size=16m,mode=0755"},
        {"no journal", Journal::kNone, "size=16m,mode=0755"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::SmallDisk disk(dir.file(std::string("disk-") + std::to_string(&c - cases)),
                                 c.disk);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        logs = disk.file("logs");
        configure();
        if (c.journal == Journal::kNone) {
            ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
            ASSERT_TRUE(disk.fill());
        }
        std::unique_ptr<ServerProcess> server = start();
        std::unique_ptr<ServerProcess> relay = testutil::startRelpRelay(
            dir.file(std::string("relay-") + std::to_string(&c - cases)), relayPort, relpPort);
        ASSERT_TRUE(testutil::waitTcpListening(relayPort)) << relay->err();
        // From a statistics file written after the call: a stale one would hold an earlier count.
        const auto acknowledged = [&] {
            return std::stoull(
                "0" + testutil::statsNow(
                          *server, dir.file("stats.prom"))["brindleaf_relp_acknowledged_total"]);
        };
        std::thread load(
            [&] { EXPECT_TRUE(testutil::sendRelpLoad(relayPort, kStreams, kPerStream, 250)); });
        if (c.journal != Journal::kNone) {
            ASSERT_TRUE(testutil::eventually([&] { return acknowledged() > 40; }, 20000, 20));
            ASSERT_TRUE(disk.fill());
        }
        if (c.journal == Journal::kOutOfRoom) {
            // Datagrams of 1 KB take the segments the journal made ready ahead (3 MiB).
            testutil::UdpSender flood("127.0.0.9", port);
            const std::string text(1000, 'F');
            bool out = false;
            for (int i = 0; i < 20000 && !out; ++i) {
                flood.send(text);
                if (i % 500 == 499) {
                    platform::sleepMs(5);
                    out = server->err().find("journal: cannot write") != std::string::npos;
                }
            }
            ASSERT_TRUE(testutil::eventually(
                [&] { return server->err().find("journal: cannot write") != std::string::npos; },
                5000))
                << server->err();
        }
        platform::sleepMs(300);
        const uint64_t early = acknowledged();
        platform::sleepMs(700);
        const uint64_t late = acknowledged();
        if (c.journal == Journal::kRecords) {
            EXPECT_GT(late, early) << "the journal took them";
        } else {
            EXPECT_EQ(late, early) << "answered while no file could hold them";
            EXPECT_LT(late, kStreams * kPerStream);
        }
        disk.unfill();
        load.join();
        ASSERT_TRUE(
            testutil::eventually([&] { return acknowledged() == kStreams * kPerStream; }, 30000))
            << server->err();
        if (c.journal == Journal::kOutOfRoom) {
            EXPECT_TRUE(testutil::eventually(
                [&] {
                    return server->err().find(
                               " messages received meanwhile were held in memory "
                               "only") != std::string::npos;
                },
                5000))
                << "back once there is room: " << server->err();
        }
        EXPECT_EQ(relay->stop(SIGTERM, 10000), 0);
        EXPECT_EQ(server->stop(), 0);
        EXPECT_EQ(server->err().find("journal: cannot start") != std::string::npos,
                  c.journal == Journal::kNone)
            << server->err();
        expectEvery(kPerStream);
    }
}

// An open the server cannot take is answered 500 with the serverclose hint, then closed; a
// client on IPv6 is served like any other, and a session silent for tcp_idle_seconds closed.
TEST_F(Relp, ARefusedOpenIsAnsweredAndAnIdleSessionClosed) {
    configure("<ipv6>true</ipv6><tcp_idle_seconds>1</tcp_idle_seconds>");
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_TRUE(testutil::waitTcpListening(relpPort, true));
    TcpClient refused("127.0.0.2", relpPort);
    ASSERT_TRUE(refused.send(relpFrame(1, "open", "relp_version=7\ncommands=syslog")));
    bool closed = false;
    const std::vector<testutil::RelpReply> no =
        testutil::readRelpReplies(refused.fd(), 3, 5000, &closed);
    ASSERT_EQ(no.size(), 2u);
    EXPECT_EQ(no[0].txnr, 1u);
    EXPECT_EQ(no[0].data, "500 relp_version not supported: 0 and 1 are");
    EXPECT_EQ(no[1].txnr, 0u);
    EXPECT_EQ(no[1].command, "serverclose");
    EXPECT_TRUE(closed);

    TcpClient six("::1", relpPort);
    ASSERT_TRUE(six.send(testutil::relpOpen() + relpFrame(2, "syslog", "<13>over IPv6")));
    const std::vector<testutil::RelpReply> yes = testutil::readRelpReplies(six.fd(), 2, 5000);
    ASSERT_EQ(yes.size(), 2u);
    EXPECT_EQ(yes[1].data, "200 OK");
    EXPECT_TRUE(six.closedByServer(5000)) << "idle for tcp_idle_seconds";
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->err(), "");
    EXPECT_NE(testutil::readSenderLog(logs + "/::1").find(";::1;<13>over IPv6\r\n"),
              std::string::npos);
}

// Under a service manager with a descriptor store, a restart carries the TCP connections and
// keeps the RELP listener, but ends the RELP session: its messages answered, the serverclose
// hint, the close; a new session reaches the next start through the same listener.
TEST_F(Relp, UnderTheStoreARestartEndsTheSessionAndKeepsTheListener) {
    testutil::ScopedEnv env;
    testutil::NotifyListener notify(dir.file("notify.sock"));
    testutil::DescriptorStore store(notify);
    env.set("NOTIFY_SOCKET", notify.path());
    configure("<tcp>true</tcp>");
    const auto managed = [&] {
        std::unique_ptr<ServerProcess> server(
            new ServerProcess({}, dir.path(), "", "", 0, -1, -1, store.handed(), store.names()));
        EXPECT_TRUE(store.pump("READY=1", 20000)) << server->err();
        return server;
    };
    std::unique_ptr<ServerProcess> server = managed();
    TcpClient tcp("127.0.0.3", port);
    ASSERT_TRUE(tcp.send("<13>over tcp, carried\n"));
    TcpClient session("127.0.0.2", relpPort);
    ASSERT_TRUE(session.send(testutil::relpOpen() + relpFrame(2, "syslog", "<13>before")));
    ASSERT_EQ(testutil::readRelpReplies(session.fd(), 2, 5000).size(), 2u);
    ASSERT_TRUE(session.send(relpFrame(3, "syslog", "<13>just before the stop")));
    store.takeWhile([&] { EXPECT_EQ(server->stop(), 0) << server->err(); });
    bool closed = false;
    const std::vector<testutil::RelpReply> last =
        testutil::readRelpReplies(session.fd(), 3, 5000, &closed);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].txnr, 3u);
    EXPECT_EQ(last[0].data, "200 OK");
    EXPECT_EQ(last[1].command, "serverclose");
    EXPECT_TRUE(closed);
    EXPECT_EQ(store.count("tcp-carry-"), 2u) << "the TCP connection and its record, no more";
    server = managed();
    TcpClient again("127.0.0.2", relpPort);
    ASSERT_TRUE(again.send(testutil::relpOpen() + relpFrame(2, "syslog", "<13>after")));
    ASSERT_EQ(testutil::readRelpReplies(again.fd(), 2, 5000).size(), 2u);
    ASSERT_TRUE(tcp.send("<13>tcp after\n"));
    platform::sleepMs(200);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(server->err(), "");
    const std::string log = testutil::readSenderLog(logs + "/127.0.0.2");
    std::vector<std::string> texts;
    for (const std::string& line : testutil::splitCrLf(log)) texts.push_back(line.substr(27));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"<13>before", "<13>just before the stop", "<13>after"}));
    EXPECT_EQ(testutil::occurrences(testutil::readSenderLog(logs + "/127.0.0.3"), "tcp after"), 1u);
}

// --check-config lists the RELP rows and names a clash of its port with another TCP listener;
// a start with such a clash is refused before anything is bound.
TEST_F(Relp, APortClashIsReportedByTheCheckAndRefusedAtTheStart) {
    configure("<tcp>true</tcp>");
    testutil::RunResult fine =
        testutil::runCommand(testutil::binaryPath() + " --check-config config.xml", dir.path());
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_NE(fine.out.find("relp            true\nrelp_port       " + std::to_string(relpPort) +
                            "\nrelp_tls        false\n"),
              std::string::npos)
        << fine.out;
    relpPort = port;
    configure("<tcp>true</tcp>");
    testutil::RunResult clash =
        testutil::runCommand(testutil::binaryPath() + " --check-config config.xml", dir.path());
    EXPECT_EQ(clash.status, 1);
    const std::string line = "port (TCP) and relp_port (RELP) are both TCP port " +
                             std::to_string(port) + "; each needs a port of its own";
    EXPECT_EQ(clash.err, "brindleaf: config.xml: " + line + "\n");
    ServerProcess server({}, dir.path());
    EXPECT_EQ(server.wait(10000), 1);
    EXPECT_EQ(server.err(), "brindleaf: " + line + "; not started\n");
}

}  // namespace
