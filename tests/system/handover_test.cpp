// The real binary started the way a service manager starts it with sockets that outlive the
// process (LISTEN_FDS): the test binds the port once and hands it to every start, restarts
// and kills the server under a steady load, and counts every datagram. Senders are bound to
// 127.0.0.x and send to 127.0.0.1 only.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/notify.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::SteadyLoad;

namespace {

// Modest: the sanitizer builds run this too, and the machine is shared.
constexpr uint64_t kRate = 8000;
constexpr unsigned kSenders = 4;

// A socket of the test's own on the port, as a service manager binds it: every family's
// wildcard address, IPv6 alone on an IPv6 one, a TCP one listening.
int managerSocket(int family, int type, unsigned short port) {
    const bool stream = type == SOCK_STREAM;
    const int fd = testutil::bindWildcardSocket(family, type, port, true, stream, stream ? 64 : 0);
    // The queue that bridges a restart, as the server's own socket has it (with the default of
    // some 200 datagrams, a start slowed by a busy machine would lose some before it reads).
    int bytes = 16 << 20;
    if (fd >= 0 && !stream) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    return fd;
}

unsigned long inodeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// What the kernel holds for the socket `fd` (bound to `port`); 0 once it is gone.
unsigned long queued(unsigned short port, int fd) {
    for (const testutil::UdpSocketRow& row : testutil::udpSocketsOnPort(port)) {
        if (row.inode == inodeOf(fd)) return row.rxQueue;
    }
    return 0;
}

class Handover : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    std::unique_ptr<ServerProcess> start(unsigned short port, const std::vector<int>& handed,
                                         const std::string& names) {
        return std::unique_ptr<ServerProcess>(
            new ServerProcess({"-p", std::to_string(port), "-od", logs()}, dir.path(), "", "", 0,
                              -1, -1, handed, names));
    }
    // Every message of every sender once, in order; with `mayLose`, that many in all may be
    // missing.
    void expectEveryMessage(const SteadyLoad& load, uint64_t mayLose = 0) {
        uint64_t lost = 0;
        for (unsigned s = 0; s < load.senders(); ++s) {
            const testutil::LoadTally tally = testutil::tallyLoad(
                testutil::readSenderLog(logs() + "/" + SteadyLoad::address(s)), s, load.sent(s));
            lost += tally.lost;
            const bool whole = tally.duplicated == 0 && tally.outOfOrder == 0 &&
                               tally.foreign == 0 && tally.lost <= mayLose;
            EXPECT_TRUE(whole) << SteadyLoad::address(s) << ": " << tally.describe();
            if (!whole) {
                dir.keep();
                std::fprintf(stderr, "kept %s\n", dir.path().c_str());
            }
            EXPECT_GT(tally.present, 0u);
        }
        EXPECT_LE(lost, mayLose);
    }
};

// Four orderly restarts under load, each start handed the one socket: what arrives while no
// process reads waits in its queue, and nothing is lost or written twice.
TEST_F(Handover, RestartsUnderLoadLoseNothing) {
    const unsigned short port = testutil::pickUdpPort(0);
    const int socket4 = managerSocket(AF_INET, SOCK_DGRAM, port);
    ASSERT_GE(socket4, 0) << std::strerror(errno);
    const std::string name = "udp-ipv4-" + std::to_string(port);
    SteadyLoad load(port, kSenders, static_cast<double>(kRate));
    load.start();
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::unique_ptr<ServerProcess> server = start(port, {socket4}, name);
        const uint64_t before = load.sentInAll();
        // Reading: the queue of the restart's gap empties, and new messages come and go.
        ASSERT_TRUE(testutil::eventually(
            [&] { return load.sentInAll() > before + kRate / 2 && queued(port, socket4) < 65536; },
            20000, 20))
            << server->err();
        if (run == 4) {
            load.stop();
            ASSERT_TRUE(
                testutil::eventually([&] { return queued(port, socket4) == 0; }, 20000, 20));
        }
        EXPECT_EQ(server->stop(SIGTERM), 0);
        EXPECT_EQ(server->err(), "");
    }
    close(socket4);
    expectEveryMessage(load);
}

// A run killed with its lines in the journal, then a start handed the socket: it reads while
// it replays, and every message is there once, in order, the replayed ones first (but for
// those the kill took between their receive and their journal write).
TEST_F(Handover, AKillUnderLoadThenAStartThatReplaysLosesNothing) {
    const unsigned short port = testutil::pickUdpPort(1);
    const int socket4 = managerSocket(AF_INET, SOCK_DGRAM, port);
    ASSERT_GE(socket4, 0) << std::strerror(errno);
    const std::string name = "udp-ipv4-" + std::to_string(port);
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><stats_file>" + dir.file("stats.prom") +
                            "</stats_file><stats_interval>1</stats_interval>"
                            "</settings>\n");
    const auto stats = [this] {
        return testutil::promSamples(testutil::readFile(dir.file("stats.prom")));
    };
    SteadyLoad load(port, kSenders, static_cast<double>(kRate));
    load.start();
    {
        std::unique_ptr<ServerProcess> killed = start(port, {socket4}, name);
        ASSERT_TRUE(testutil::eventually([&] { return load.sentInAll() > kRate * 2; }, 20000, 20));
        ASSERT_TRUE(testutil::eventually(
            [&] { return stats().count("brindleaf_datagrams_received_total"); }));
        EXPECT_EQ(stats().count("brindleaf_journal_replay_running"), 0u)
            << "a start without a journal to replay shows no replay";
        killed->stop(SIGKILL);
    }
    ASSERT_EQ(testutil::readSenderLog(logs() + "/" + SteadyLoad::address(0)), "")
        << "the killed run's lines are in the journal alone";
    std::unique_ptr<ServerProcess> server = start(port, {socket4}, name);
    const uint64_t before = load.sentInAll();
    ASSERT_TRUE(testutil::eventually([&] { return load.sentInAll() > before + kRate; }, 20000, 20));
    ASSERT_TRUE(testutil::eventually(
        [&] { return stats()["brindleaf_journal_replay_running"] == "0"; }, 20000, 20))
        << server->err();
    EXPECT_GE(std::stoull(stats()["brindleaf_journal_replay_messages_total"]), kRate * 2 / 2)
        << "the killed run read for about two seconds";
    load.stop();
    ASSERT_TRUE(testutil::eventually([&] { return queued(port, socket4) == 0; }, 20000, 20));
    EXPECT_EQ(server->stop(SIGTERM), 0);
    EXPECT_EQ(server->err(), "");
    close(socket4);
    // What the killed run had taken from the socket but not yet put into its journal (one
    // receive of at most 64 datagrams, a few microseconds, longer on a busy machine) went with
    // it; everything else is there once, in order.
    expectEveryMessage(load, 64);
}

// Every kind the configuration listens on is taken from the hand-over (the test's sockets hold
// the port: a server binding its own would fail), and one it does not listen on is reported and
// closed.
TEST_F(Handover, EveryKindIsTakenAndTheUnmatchedReportedAndClosed) {
    const unsigned short port = testutil::pickUdpPort(2);
    const unsigned short stale = testutil::pickUdpPort(3);
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><tcp>true</tcp><ipv6>true</ipv6>"
                        "</settings>\n");
    const struct {
        int family, type;
        unsigned short port;
        const char* name;
    } kinds[] = {{AF_INET, SOCK_DGRAM, port, "udp4"},
                 {AF_INET6, SOCK_DGRAM, port, "udp6"},
                 {AF_INET, SOCK_STREAM, port, "tcp4"},
                 {AF_INET6, SOCK_STREAM, port, "tcp6"},
                 {AF_INET, SOCK_DGRAM, stale, "stale"}};
    std::vector<int> fds;
    std::string names;
    for (const auto& k : kinds) {
        fds.push_back(managerSocket(k.family, k.type, k.port));
        ASSERT_GE(fds.back(), 0) << k.name << ": " << std::strerror(errno);
        names += (names.empty() ? "" : ":") + std::string(k.name);
    }
    std::unique_ptr<ServerProcess> server = start(port, fds, names);
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->err().find("closed") != std::string::npos; }, 10000, 10))
        << server->err();
    EXPECT_EQ(server->err(), "brindleaf: handed socket 7 (\"stale\", UDP on IPv4, port " +
                                 std::to_string(stale) +
                                 ") matches nothing this configuration listens on; closed\n");
    EXPECT_TRUE(testutil::eventually([&] { return !server->socketRow(stale).found; }, 5000))
        << "the server still holds the stale socket";
    EXPECT_EQ(server->socketRow(port).inode, inodeOf(fds[0]));

    testutil::UdpSender v4("127.0.0.2", port);
    ASSERT_TRUE(v4.send("over udp on ipv4"));
    testutil::TcpClient tcp4("127.0.0.3", port);
    ASSERT_TRUE(tcp4.send("over tcp on ipv4\n"));
    testutil::TcpClient tcp6("::1", port);
    ASSERT_TRUE(tcp6.send("over tcp on ipv6\n"));
    const int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    const std::string text = "over udp on ipv6";
    ASSERT_EQ(sendto(v6, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    close(v6);
    tcp4.close();
    tcp6.close();
    platform::sleepMs(300);
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
    const std::string ipv6Log = testutil::readSenderLog(logs() + "/::1");
    EXPECT_NE(testutil::readSenderLog(logs() + "/127.0.0.2").find(";over udp on ipv4\r\n"),
              std::string::npos);
    EXPECT_NE(testutil::readSenderLog(logs() + "/127.0.0.3").find(";over tcp on ipv4\r\n"),
              std::string::npos);
    EXPECT_NE(ipv6Log.find(";over tcp on ipv6\r\n"), std::string::npos) << ipv6Log;
    EXPECT_NE(ipv6Log.find(";over udp on ipv6\r\n"), std::string::npos) << ipv6Log;
    for (int fd : fds) close(fd);
}

// The service's file-descriptor store emulated: the first start binds the port itself and
// hands its socket to the store; the next start gets it back, with what came in between; a
// start whose port changed reports the stored socket, closes it and has the store forget it.
TEST_F(Handover, TheStoreKeepsTheSocketAcrossARestartAndForgetsAStalePort) {
    const unsigned short port = testutil::pickUdpPort(4);
    const unsigned short moved = testutil::pickUdpPort(5);
    testutil::NotifyListener notify(dir.file("notify.sock"));
    testutil::ScopedEnv env;
    env.set("NOTIFY_SOCKET", notify.path());
    const std::string name = "udp-ipv4-" + std::to_string(port);

    std::vector<int> stored;
    {
        std::unique_ptr<ServerProcess> first = start(port, {}, "");
        std::vector<std::string> seen;
        ASSERT_TRUE(notify.waitFor("FDNAME=" + name, 10000, &seen, &stored)) << first->err();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(seen.at(seen.size() - 2), "FDSTORE=1");
        EXPECT_EQ(first->socketRow(port).inode, inodeOf(stored[0]));
        ASSERT_TRUE(notify.waitFor("READY=1", 10000));
        EXPECT_EQ(first->stop(SIGTERM), 0);
    }
    testutil::UdpSender sender("127.0.0.2", port);
    ASSERT_TRUE(sender.send("while no process reads")) << "the stored socket keeps the port open";
    {
        std::unique_ptr<ServerProcess> second = start(port, stored, name);
        std::vector<std::string> seen;
        std::vector<int> again;
        ASSERT_TRUE(notify.waitFor("READY=1", 10000, &seen, &again)) << second->err();
        ASSERT_TRUE(sender.send("after the restart"));
        ASSERT_TRUE(testutil::eventually([&] { return queued(port, stored[0]) == 0; }, 10000, 10));
        EXPECT_EQ(second->stop(SIGTERM), 0);
        EXPECT_EQ(second->err(), "");
        EXPECT_TRUE(again.empty()) << "a handed socket is in the store already";
        for (int fd : again) close(fd);
    }
    const std::vector<std::string> lines =
        testutil::splitCrLf(testutil::readSenderLog(logs() + "/127.0.0.2"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(16), ";127.0.0.2;while no process reads");
    EXPECT_EQ(lines[1].substr(16), ";127.0.0.2;after the restart");

    std::unique_ptr<ServerProcess> third = start(moved, stored, name);
    std::vector<std::string> seen;
    ASSERT_TRUE(notify.waitFor("READY=1", 10000, &seen)) << third->err();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "FDSTOREREMOVE=1"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "FDNAME=" + name), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "FDNAME=udp-ipv4-" + std::to_string(moved)),
              seen.end());
    EXPECT_EQ(third->err(), "brindleaf: handed socket 3 (\"" + name + "\", UDP on IPv4, port " +
                                std::to_string(port) +
                                ") matches nothing this configuration listens on; closed\n");
    EXPECT_EQ(third->stop(SIGTERM), 0);
    for (int fd : stored) close(fd);
}

// Variables a mistaken unit or script may set. With names that do not match the count, or a
// count past the descriptors passed, the socket passed is taken by what it is; with a count
// that is no number, one line names LISTEN_FDS before the bind fails. The server never trips
// over its own handed socket without a word.
TEST_F(Handover, InconsistentVariablesAreNamedAndTheSocketTakenByWhatItIs) {
    const unsigned short port = testutil::pickUdpPort(6);
    const int fd = managerSocket(AF_INET, SOCK_DGRAM, port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const struct {
        const char *names, *count;
        std::string line;
    } cases[] = {
        {"udp:tcp", "",
         "LISTEN_FDNAMES has 2 names for LISTEN_FDS 1; the sockets are taken by what they are"},
        {"", "3",
         "LISTEN_FDS is 3, but 2 of descriptors 3 to 5 are not open; the open ones are taken by "
         "what they are"},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ServerProcess server({"-p", std::to_string(port), "-od", logs()}, dir.path(), "", "", 0, -1,
                             -1, {fd}, c.names, c.count);
        ASSERT_TRUE(testutil::eventually(
            [&] { return server.socketRow(port).inode == inodeOf(fd); }, 10000, 10))
            << server.err();
        testutil::UdpSender sender("127.0.0.2", port);
        ASSERT_TRUE(sender.send("case " + std::to_string(sent++)));
        ASSERT_TRUE(testutil::eventually([&] { return queued(port, fd) == 0; }, 10000, 10));
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_EQ(server.err(), "brindleaf: " + c.line + "\n");
    }
    EXPECT_EQ(testutil::splitCrLf(testutil::readSenderLog(logs() + "/127.0.0.2")).size(), 2u);
    ServerProcess garbled({"-p", std::to_string(port), "-od", logs()}, dir.path(), "", "", 0, -1,
                          -1, {fd}, "", "one");
    ASSERT_TRUE(testutil::eventually([&] { return !garbled.running(); }, 10000));
    EXPECT_EQ(garbled.stop(SIGTERM), 1);
    EXPECT_EQ(garbled.err().rfind("brindleaf: LISTEN_FDS \"one\" is not a number of descriptors; "
                                  "no handed socket is used\n",
                                  0),
              0u)
        << garbled.err();
    close(fd);
}

}  // namespace
