// Link-local IPv6 senders through the real binary. fe80::1 is one address on every link: the
// same text from two interfaces is two devices, and each keeps a directory of its own, named
// with the interface it came on. A receiver namespace has four links to a sender namespace,
// each sender end holding fe80::1:
//
//   sender s0..s3 (fe80::1 each) -- veth -- receiver left, right, abcdefghijklmno, odd+name
//
// Nothing leaves the namespaces this test makes and removes. Needs root and iproute2; skipped
// with the reason otherwise.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/netns.h"
#include "kit/server.h"

using testutil::NetworkNamespace;
using testutil::RunResult;
using testutil::ServerProcess;

namespace {

using testutil::occurrences;

constexpr unsigned short kPort = 514;  // in the namespace, where no one else listens
// The receiver's ends: two plain names, the longest name an interface may have, and one
// that is no safe file name (its senders' directories take the index).
const char* const kLinks[] = {"left", "right", "abcdefghijklmno", "odd+name"};

::testing::AssertionResult ran(const RunResult& r, const std::string& what) {
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": status " << r.status << ", " << r.err;
}

// True once the process's network namespace has a socket on `port` in its IPv6 table of
// `protocol` ("udp6", "tcp6"): the server's, no one else runs there.
bool listens6(pid_t pid, const std::string& protocol, unsigned short port) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    return testutil::readFile("/proc/" + std::to_string(pid) + "/net/" + protocol).find(local) !=
           std::string::npos;
}

// The count of `needle` in `text`.
// The lines of a sender directory, each without its 16-byte time stamp.
std::vector<std::string> unstamped(const std::string& directory) {
    std::vector<std::string> lines = testutil::splitCrLf(testutil::readSenderLog(directory));
    for (std::string& line : lines) line = line.size() > 16 ? line.substr(16) : "<" + line + ">";
    return lines;
}

class LinkLocal : public ::testing::Test {
  protected:
    testutil::TempDir dir{"/tmp/brindleaf-linklocal-"};
    std::unique_ptr<NetworkNamespace> senders_, receiver_;

    void SetUp() override {
        const std::string why = testutil::namespacesUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        const std::string prefix = "brindleaf-" + std::to_string(getpid()) + "-";
        senders_ = std::make_unique<NetworkNamespace>(prefix + "ll-senders");
        receiver_ = std::make_unique<NetworkNamespace>(prefix + "ll-receiver");
        for (unsigned k = 0; k < 4; ++k) {
            const std::string s = "s" + std::to_string(k), r = kLinks[k];
            ASSERT_TRUE(ran(
                testutil::runCommand("ip -n " + senders_->name() + " link add " + s +
                                     " type veth peer name " + r + " netns " + receiver_->name()),
                "veth " + s + "-" + r));
            // No addresses of the kernel's own making, and none waiting for duplicate
            // detection: each end has exactly the one written here, at once.
            ASSERT_TRUE(ran(senders_->run("ip link set " + s +
                                          " addrgenmode none && ip addr add "
                                          "fe80::1/64 dev " +
                                          s + " nodad && ip link set " + s + " up"),
                            s));
            ASSERT_TRUE(ran(receiver_->run("ip link set " + r +
                                           " addrgenmode none && ip addr add "
                                           "fe80::2/64 dev " +
                                           r + " nodad && ip link set " + r + " up"),
                            r));
        }
    }

    // The index of a receiver interface, as its namespace numbers it.
    std::string receiverIndex(const std::string& name) const {
        const RunResult r = receiver_->run("cat /sys/class/net/" + name + "/ifindex");
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "?";
    }

    // `texts[k]` from fe80::1 on sender link k to fe80::2 on its peer, over UDP (a datagram
    // each) or over TCP (one connection, a frame each).
    void send(int type, const std::vector<std::vector<std::string>>& texts) {
        senders_->enter([&] {
            for (unsigned k = 0; k < texts.size(); ++k) {
                const unsigned scope = if_nametoindex(("s" + std::to_string(k)).c_str());
                const int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
                if (fd < 0 || scope == 0) throw std::runtime_error("no socket or link");
                sockaddr_in6 from{}, to{};
                from.sin6_family = to.sin6_family = AF_INET6;
                inet_pton(AF_INET6, "fe80::1", &from.sin6_addr);
                inet_pton(AF_INET6, "fe80::2", &to.sin6_addr);
                from.sin6_scope_id = to.sin6_scope_id = scope;
                to.sin6_port = htons(kPort);
                if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                    throw std::runtime_error(std::string("bind fe80::1: ") + std::strerror(errno));
                if (type == SOCK_STREAM &&
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
                for (const std::string& text : texts[k]) {
                    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to) != static_cast<ssize_t>(text.size()))
                        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
                }
                close(fd);
            }
        });
    }
};

// Four links, one address: four senders, over UDP and over TCP alike. "left" and "abcdefghijklmno"
// (the longest name an interface may have) get directories named by address and interface;
// "odd+name" is no safe file name, so its sender's directory takes the index; the group names
// "right"'s fe80::1 and takes no other. A group's ip naming an interface that is not there is
// reported and passed over, and the server runs on.
TEST_F(LinkLocal, OneAddressOnFourLinksIsFourSendersAndAGroupNamesOneByItsZone) {
    const std::string logs = dir.file("logs");
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><output_dir>" + logs + "</output_dir><port>" +
                            std::to_string(kPort) +
                            "</port><ipv6>true</ipv6><tcp>true</tcp>"
                            "<output_screen>true</output_screen></settings>\n"
                            "<maps><group name=\"gw\"><ip>fe80::1%right</ip>"
                            "<ip>fe80::1%nosuch0</ip></group></maps>\n");
    ServerProcess server(receiver_->execArgs(testutil::binaryPath(), {}), dir.path(), "",
                         testutil::ipCommandPath());
    ASSERT_TRUE(testutil::eventually(
        [&] {
            return listens6(server.pid(), "udp6", kPort) && listens6(server.pid(), "tcp6", kPort);
        },
        20000))
        << server.err();
    std::vector<std::vector<std::string>> datagrams, frames;
    for (const char* link : kLinks) {
        datagrams.push_back(
            {std::string("first over ") + link, std::string("second over ") + link});
        frames.push_back({std::string("third over ") + link + "\n"});
    }
    // Every message echoed is with its rotator, which the stop writes out. The frames go once
    // the datagrams are in, so that each directory's lines come in the order sent.
    const auto echoed = [&](size_t count) {
        return testutil::eventually([&] { return occurrences(server.out(), " over ") == count; },
                                    10000);
    };
    ASSERT_NO_THROW(send(SOCK_DGRAM, datagrams));
    ASSERT_TRUE(echoed(8)) << server.out();
    ASSERT_NO_THROW(send(SOCK_STREAM, frames));
    ASSERT_TRUE(echoed(12)) << server.out();
    ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();

    const std::string odd = "fe80::1%" + receiverIndex("odd+name");
    EXPECT_EQ(testutil::listNames(logs),
              (std::vector<std::string>{odd, "fe80::1%abcdefghijklmno", "fe80::1%left", "gw"}));
    for (const auto& expected : std::vector<std::pair<std::string, std::string>>{
             {"fe80::1%left", "left"},
             {"gw", "right"},
             {"fe80::1%abcdefghijklmno", "abcdefghijklmno"},
             {odd, "odd+name"}}) {
        const std::string sender = expected.first == "gw" ? "fe80::1%right" : expected.first;
        EXPECT_EQ(unstamped(logs + "/" + expected.first),
                  (std::vector<std::string>{";" + sender + ";first over " + expected.second,
                                            ";" + sender + ";second over " + expected.second,
                                            ";" + sender + ";third over " + expected.second}))
            << expected.first;
    }
    EXPECT_NE(server.err().find("ip \"fe80::1%nosuch0\" in group \"gw\" names no interface "
                                "nosuch0 here; passed over"),
              std::string::npos)
        << server.err();
}

// An interface whose name is all digits is written by its index, since an ip text reads
// digits as an index: otherwise fe80::1 on an interface named "2" and fe80::1 on the interface
// of index 2 would share the directory fe80::1%2, and a group fe80::1%2 would take both.
TEST_F(LinkLocal, AnInterfaceNamedByDigitsIsWrittenByItsIndex) {
    // A fifth link, its receiver end named by the index of "left".
    const std::string leftIndex = receiverIndex("left");
    ASSERT_TRUE(
        ran(testutil::runCommand("ip -n " + senders_->name() + " link add s4 type veth peer name " +
                                 leftIndex + " netns " + receiver_->name()),
            "veth s4-" + leftIndex));
    ASSERT_TRUE(ran(senders_->run("ip link set s4 addrgenmode none && ip addr add fe80::1/64 "
                                  "dev s4 nodad && ip link set s4 up"),
                    "s4"));
    ASSERT_TRUE(ran(receiver_->run("ip link set " + leftIndex +
                                   " addrgenmode none && ip addr add fe80::2/64 dev " + leftIndex +
                                   " nodad && ip link set " + leftIndex + " up"),
                    leftIndex));
    const std::string digitsIndex = receiverIndex(leftIndex);
    ASSERT_NE(digitsIndex, leftIndex);
    const std::string logs = dir.file("logs");
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><output_dir>" + logs + "</output_dir><port>" +
                            std::to_string(kPort) +
                            "</port><ipv6>true</ipv6><output_screen>true</output_screen>"
                            "</settings>\n<maps><group name=\"left\"><ip>fe80::1%" +
                            leftIndex + "</ip></group></maps>\n");
    ServerProcess server(receiver_->execArgs(testutil::binaryPath(), {}), dir.path(), "",
                         testutil::ipCommandPath());
    ASSERT_TRUE(testutil::eventually([&] { return listens6(server.pid(), "udp6", kPort); }, 20000))
        << server.err();
    ASSERT_NO_THROW(send(SOCK_DGRAM, {{"over left"}, {}, {}, {}, {"over the digits"}}));
    ASSERT_TRUE(
        testutil::eventually([&] { return occurrences(server.out(), " over ") == 2; }, 10000))
        << server.out();
    ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
    const std::string digits = "fe80::1%" + digitsIndex;
    EXPECT_EQ(testutil::listNames(logs), (std::vector<std::string>{digits, "left"}));
    EXPECT_EQ(unstamped(logs + "/left"), (std::vector<std::string>{";fe80::1%left;over left"}));
    EXPECT_EQ(unstamped(logs + "/" + digits),
              (std::vector<std::string>{";" + digits + ";over the digits"}));
}

// --check-config reads a zone as a start would: an interface that is there by name or by
// index is an address, one that is not is a problem.
TEST(LinkLocalConfig, CheckConfigTakesAZoneThatIsThereAndReportsOneThatIsNot) {
    testutil::TempDir dir{"/tmp/brindleaf-linklocal-"};
    const std::string lo = std::to_string(if_nametoindex("lo"));
    testutil::writeFile(dir.file("config.xml"),
                        "<maps><group name=\"here\"><ip>fe80::1%lo</ip><ip>fe80::2%" + lo +
                            "</ip></group><group name=\"gone\"><ip>fe80::3%nosuch0</ip>"
                            "<ip>2001:db8::7%lo</ip></group></maps>\n");
    const RunResult r =
        testutil::runCommand(testutil::binaryPath() + " --check-config " + dir.file("config.xml"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ip \"fe80::3%nosuch0\" in group \"gone\" names no interface nosuch0 "
                         "here; passed over"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ip \"2001:db8::7%lo\" in group \"gone\" is not an address"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("fe80::1%lo"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("fe80::2%"), std::string::npos) << r.err;
    // Both ways of naming an interface that is there become the server's text for the sender.
    EXPECT_NE(r.out.find(" fe80::1%lo fe80::2%lo\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n1 group, 2 problems\n"), std::string::npos) << r.out;
}

}  // namespace
