// Matching the sockets a service manager hands over: each receiver gets the one of its
// transport, family and port, and only one that works as the socket it would have bound;
// the rest are reported and closed.
#include "reception/HandedSockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/scoped.h"
#include "kit/server.h"

namespace {

// An internet socket of `type` bound to the port on the family's wildcard address; -1 when it
// cannot be made.
int boundSocket(int family, int type, unsigned short port, bool v6only = true,
                bool listening = false) {
    return testutil::bindWildcardSocket(family, type, port, v6only, true, listening ? 4 : 0);
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

class Handed : public testutil::TempDirTest {};

// One set of handed sockets, as a manager with a .socket unit of every kind (and a few
// mistakes) would hand them; each request takes its own, and what is left is reported.
TEST_F(Handed, EachReceiverTakesItsOwnAndTheRestAreReportedAndClosed) {
    const unsigned short port = testutil::pickUdpPort(0);
    const unsigned short other = testutil::pickUdpPort(1);
    struct Kind {
        const char* name;
        int fd;
    } kinds[] = {
        {"udp4", boundSocket(AF_INET, SOCK_DGRAM, port)},
        {"udp6-dual", boundSocket(AF_INET6, SOCK_DGRAM, other, false)},
        {"udp6", boundSocket(AF_INET6, SOCK_DGRAM, port)},
        {"tcp4-bound", boundSocket(AF_INET, SOCK_STREAM, other)},
        {"tcp4", boundSocket(AF_INET, SOCK_STREAM, port, true, true)},
        {"tcp6", boundSocket(AF_INET6, SOCK_STREAM, port, true, true)},
        {"udp4-other", boundSocket(AF_INET, SOCK_DGRAM, other)},
    };
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[1]);
    std::vector<HandedSockets::Handed> given;
    for (const Kind& k : kinds) {
        ASSERT_GE(k.fd, 0) << k.name;
        given.push_back({k.fd, k.name});
    }
    given.push_back({pipeFds[0], "pipe"});
    HandedSockets handed(given);

    const struct {
        Transport transport;
        int family;
        unsigned short port;
        int expected;
    } requests[] = {
        {Transport::Udp, AF_INET, port, kinds[0].fd},
        {Transport::Udp, AF_INET, port, -1},  // taken already
        {Transport::Udp, AF_INET6, port, kinds[2].fd},
        {Transport::Udp, AF_INET6, other, -1},  // dual-stack: would keep IPv4 from binding
        {Transport::Tcp, AF_INET, other, -1},   // bound, not listening
        {Transport::Tcp, AF_INET, port, kinds[4].fd},
        {Transport::Tcp, AF_INET6, port, kinds[5].fd},
        {Transport::Tcp, AF_INET6, other, -1},
        {Transport::Udp, AF_INET6, 9, -1},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(HandedSockets::nameOf(r.transport, r.family, r.port));
        EXPECT_EQ(handed.take(r.transport, r.family, r.port), r.expected);
    }
    EXPECT_EQ(handed.taken(),
              (std::vector<int>{kinds[0].fd, kinds[2].fd, kinds[4].fd, kinds[5].fd}));
    EXPECT_TRUE(fcntl(kinds[4].fd, F_GETFL) & O_NONBLOCK)
        << "a listening socket is made non-blocking";

    const std::string errPath = dir.file("err");
    std::FILE* err = std::fopen(errPath.c_str(), "w");
    ASSERT_NE(err, nullptr);
    std::vector<std::string> closed;
    {
        Reporter reporter(stdout, err);
        closed = handed.closeUntaken(reporter);
    }
    std::fclose(err);
    EXPECT_EQ(closed, (std::vector<std::string>{"udp6-dual", "tcp4-bound", "udp4-other", "pipe"}));
    const std::string o = std::to_string(other);
    EXPECT_EQ(testutil::readFile(errPath),
              "brindleaf: handed socket " + std::to_string(kinds[1].fd) +
                  " (\"udp6-dual\", UDP on IPv6 and IPv4, port " + o +
                  ") matches nothing this configuration listens on; closed\n"
                  "brindleaf: handed socket " +
                  std::to_string(kinds[3].fd) +
                  " (\"tcp4-bound\", TCP on IPv4, not listening, port " + o +
                  ") matches nothing this configuration listens on; closed\n"
                  "brindleaf: handed socket " +
                  std::to_string(kinds[6].fd) + " (\"udp4-other\", UDP on IPv4, port " + o +
                  ") matches nothing this configuration listens on; closed\n"
                  "brindleaf: handed socket " +
                  std::to_string(pipeFds[0]) +
                  " (\"pipe\", not a UDP or TCP socket) matches nothing this configuration "
                  "listens on; closed\n");
    EXPECT_FALSE(isOpen(kinds[1].fd) || isOpen(kinds[3].fd) || isOpen(kinds[6].fd) ||
                 isOpen(pipeFds[0]));
    for (int fd : handed.taken()) {
        EXPECT_TRUE(isOpen(fd));
        close(fd);
    }
}

// Descriptors taken by name (the connections a run before carried) go to the caller whatever
// they are, and are neither among the taken sockets nor reported as matching nothing.
TEST_F(Handed, TakenByNameTheyAreTheCallersAlone) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int udp = boundSocket(AF_INET, SOCK_DGRAM, testutil::pickUdpPort(0));
    HandedSockets handed(
        {{pipeFds[0], "tcp-carry-5"}, {udp, "udp"}, {pipeFds[1], "tcp-carry-5-0"}});
    const std::vector<HandedSockets::Handed> named = handed.takeNamed("tcp-carry-");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].fd, pipeFds[0]);
    EXPECT_EQ(named[1].name, "tcp-carry-5-0");
    EXPECT_TRUE(handed.takeNamed("tcp-carry-").empty());
    std::FILE* err = tmpfile();
    {
        Reporter reporter(stdout, err);
        EXPECT_EQ(handed.closeUntaken(reporter), std::vector<std::string>{"udp"});
    }
    std::fclose(err);
    EXPECT_TRUE(isOpen(pipeFds[0]) && isOpen(pipeFds[1]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(Handed, NoneWithoutTheVariablesOrForAnotherProcess) {
    testutil::ScopedEnv env;
    env.set("LISTEN_FDS", "2");
    env.set("LISTEN_PID", std::to_string(getpid() + 1));
    {
        Reporter reporter(stdout, stderr);
        HandedSockets handed = HandedSockets::fromEnvironment(reporter);
        EXPECT_EQ(handed.take(Transport::Udp, AF_INET, 514), -1);
        EXPECT_TRUE(isOpen(0) && isOpen(1) && isOpen(2));
    }
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr) << "a child must not take them for its own";
}

// What the variables say, as a service manager (or a mistaken unit or script) may set them:
// sockets are taken by what they are whenever their descriptors are known, and values that
// cannot be used as they are get one line naming the variable.
TEST(HandedVariables, SocketsAreTakenByWhatTheyAreAndUnusableValuesNamed) {
    // Descriptors 3 and 4 are open, 5 and up are not.
    const auto open = [](int fd) { return fd == 3 || fd == 4; };
    const struct {
        const char *pid, *fds, *names;
        std::vector<int> fdsTaken;
        std::vector<std::string> namesTaken;
        std::string problem;
    } cases[] = {
        {"100", "2", "udp:tcp", {3, 4}, {"udp", "tcp"}, ""},
        {"100", "2", nullptr, {3, 4}, {"unknown", "unknown"}, ""},
        {"100",
         "2",
         "a::b",
         {3, 4},
         {"unknown", "unknown"},
         "LISTEN_FDNAMES has 3 names for LISTEN_FDS 2; the sockets are taken by what they are"},
        {"100",
         "2",
         "udp",
         {3, 4},
         {"unknown", "unknown"},
         "LISTEN_FDNAMES has 1 name for LISTEN_FDS 2; the sockets are taken by what they are"},
        {"100",
         "1",
         "udp:tcp",
         {3},
         {"unknown"},
         "LISTEN_FDNAMES has 2 names for LISTEN_FDS 1; the sockets are taken by what they are"},
        {"100",
         "4",
         "a:b:c:d",
         {3, 4},
         {"a", "b"},
         "LISTEN_FDS is 4, but 2 of descriptors 3 to 6 are not open; the open ones are taken "
         "by what they are"},
        {"100",
         "3",
         nullptr,
         {3, 4},
         {"unknown", "unknown"},
         "LISTEN_FDS is 3, but 1 of descriptors 3 to 5 is not open; the open ones are taken by "
         "what they are"},
        {"100",
         "two",
         nullptr,
         {},
         {},
         "LISTEN_FDS \"two\" is not a number of descriptors; no handed socket is used"},
        {"100",
         "",
         nullptr,
         {},
         {},
         "LISTEN_FDS \"\" is not a number of descriptors; no handed socket is used"},
        {"100",
         "-1",
         nullptr,
         {},
         {},
         "LISTEN_FDS \"-1\" is not a number of descriptors; no handed socket is used"},
        {"100",
         "99999999999999999999",
         nullptr,
         {},
         {},
         "LISTEN_FDS \"99999999999999999999\" is not a number of descriptors; no handed socket "
         "is used"},
        {"100x",
         "2",
         nullptr,
         {},
         {},
         "LISTEN_PID \"100x\" is not a process ID; no handed socket is used"},
        {"101", "2", "udp:tcp", {}, {}, ""},  // another process's
        {nullptr, "2", nullptr, {}, {}, ""},
        {"100", nullptr, "udp", {}, {}, ""},
        {"100", "0", nullptr, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pid ? c.pid : "-") + " " + (c.fds ? c.fds : "-") + " " +
                     (c.names ? c.names : "-"));
        const HandedSockets::Variables v =
            HandedSockets::readVariables(c.pid, c.fds, c.names, 100, open);
        std::vector<int> fds;
        std::vector<std::string> names;
        for (const HandedSockets::Handed& h : v.sockets) {
            fds.push_back(h.fd);
            names.push_back(h.name);
        }
        EXPECT_EQ(fds, c.fdsTaken);
        EXPECT_EQ(names, c.namesTaken);
        EXPECT_EQ(v.problem, c.problem);
    }
}

}  // namespace
