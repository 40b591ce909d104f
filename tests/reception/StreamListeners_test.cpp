// The stream receiver's listening sockets over loopback ports: each taken from the socket
// handed over for it or bound, and none left open or leaked when a bind fails.
#include "reception/StreamListeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kit/server.h"

namespace {

unsigned short portOf(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A handed socket is taken as it is (the service manager's queue goes on), the others are
// bound on their listener's port; a handed socket nothing takes (IPv6 off, a kind that has
// no listener) is closed, not left open in the process.
TEST(StreamListeners, HandedSocketsAreTakenAndTheRestBound) {
    const unsigned short plainPort = testutil::pickUdpPort(1);
    const unsigned short tlsPort = testutil::pickUdpPort(2);
    const int handed4 =
        testutil::bindWildcardSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, tlsPort, true, true, 8);
    const int handed6 =
        testutil::bindWildcardSocket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, tlsPort, true, true, 8);
    const int stray = testutil::bindWildcardSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK,
                                                   testutil::pickUdpPort(3), true, true, 8);
    ASSERT_GE(handed4, 0);
    ASSERT_GE(handed6, 0);
    ASSERT_GE(stray, 0);
    {
        StreamListeners listeners;
        listeners.add(StreamKind::Syslog, plainPort);
        listeners.add(StreamKind::SyslogTls, tlsPort);
        listeners.handOver(StreamKind::SyslogTls, handed4, handed6);
        std::string problem;
        ASSERT_TRUE(listeners.open(false, problem)) << problem;
        EXPECT_TRUE(problem.empty());

        ASSERT_EQ(listeners.size(), 2u);
        EXPECT_EQ(listeners[1].kind, StreamKind::SyslogTls);
        EXPECT_TRUE(listeners[1].tls());
        EXPECT_FALSE(listeners[0].tls());
        EXPECT_EQ(listeners[1].descriptor(false), handed4) << "taken as it is";
        const int bound = listeners[0].descriptor(false);
        ASSERT_GE(bound, 0);
        EXPECT_EQ(portOf(bound), plainPort);
        EXPECT_EQ(listeners[0].descriptor(true), -1) << "IPv6 is off";
        EXPECT_EQ(listeners[1].descriptor(true), -1) << "IPv6 is off";

        // Sockets for a kind no listener has.
        StreamListeners none;
        none.handOver(StreamKind::SyslogTls, stray, -1);
        EXPECT_FALSE(isOpen(stray));

        listeners.close();
        EXPECT_EQ(listeners[0].descriptor(false), -1);
        EXPECT_EQ(listeners[1].descriptor(false), -1);
        EXPECT_FALSE(isOpen(handed4));
    }
    EXPECT_FALSE(isOpen(handed6)) << "handed for IPv6, which is off";
}

// One socket that cannot be bound fails the whole: the socket layer's text, and the sockets
// made before it are closed again, so that their ports are free for the next start.
TEST(StreamListeners, ABindThatFailsLeavesNoneOpen) {
    const unsigned short freePort = testutil::pickUdpPort(4);
    const unsigned short takenPort = testutil::pickUdpPort(5);
    const int taken = testutil::bindWildcardSocket(AF_INET, SOCK_STREAM, takenPort, true, false, 8);
    ASSERT_GE(taken, 0);
    StreamListeners listeners;
    listeners.add(StreamKind::Syslog, freePort);
    listeners.add(StreamKind::SyslogTls, takenPort);
    std::string problem;
    EXPECT_FALSE(listeners.open(true, problem));
    EXPECT_NE(problem.find("Address already in use"), std::string::npos) << problem;
    for (size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_EQ(listeners[i].descriptor(false), -1) << i;
        EXPECT_EQ(listeners[i].descriptor(true), -1) << i;
    }
    const int again = testutil::bindWildcardSocket(AF_INET, SOCK_STREAM, freePort, true, false, 8);
    EXPECT_GE(again, 0) << "the port bound before the failure is free again";
    if (again >= 0) ::close(again);
    ::close(taken);
}

}  // namespace
