// The real binary with syslog over TCP and IPv6 switched on in config.xml: real clients
// (util-linux logger, an rsyslog relay of our own), many connections at once beside a slow
// one, and the bounds. Every client is on loopback: 127.0.0.x and 127.1.x.y to 127.0.0.1, or
// ::1 to ::1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/procfs.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::stampsBetween;
using testutil::TcpClient;

namespace {

// Accepts connections on 127.0.0.1:port and keeps every byte each one sends, until stopped.
class TcpCatcher {
  public:
    explicit TcpCatcher(unsigned short port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0)
            throw std::runtime_error(std::string("catcher: ") + std::strerror(errno));
        thread_ = std::thread([this] { loop(); });
    }
    ~TcpCatcher() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    // Everything caught so far, the connections one after another.
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& c : caught_) all += c;
        return all;
    }
    // Waits until `connections` have been accepted and all of them closed by their peer. (The
    // second of two clients may not be accepted yet when the first has closed.)
    bool allClosed(size_t connections, int timeoutMs) {
        return testutil::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return caught_.size() >= connections && open_ == 0;
            },
            timeoutMs);
    }

  private:
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> caught_;
    int open_ = 0;

    void loop() {
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        std::vector<size_t> index = {0};
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = fds.size(); i-- > 0;) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (i == 0) {
                    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    std::lock_guard<std::mutex> lock(mutex_);
                    fds.push_back({fd, POLLIN, 0});
                    index.push_back(caught_.size());
                    caught_.emplace_back();
                    ++open_;
                    continue;
                }
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0) {
                    caught_[index[i]].append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    index.erase(index.begin() + static_cast<long>(i));
                    --open_;
                }
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    }
};

class Tcp : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    std::string senderDir(const std::string& address) const { return logs() + "/" + address; }
    // config.xml with TCP and IPv6 on and `more` settings; the server started with it alone.
    std::unique_ptr<ServerProcess> start(unsigned short port, const std::string& more = "") {
        testutil::writeFile(dir.file("config.xml"),
                            "<settings><output_dir>" + logs() + "</output_dir><port>" +
                                std::to_string(port) + "</port><tcp>true</tcp><ipv6>true</ipv6>" +
                                more + "</settings>\n");
        std::unique_ptr<ServerProcess> server(new ServerProcess({}, dir.path()));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        EXPECT_TRUE(testutil::waitTcpListening(port, true)) << server->err();
        return server;
    }
};

// What a stored line holds, with the client's time stamp masked where the two runs of a client
// (one caught here, one to the server) differ.
std::string masked(const std::string& text) {
    static const std::regex time(
        R"(^(<\d+>1 )\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)( ))");
    return std::regex_replace(text, time, "$1<time>$2");
}

// util-linux logger over TCP with each framing and over UDP, to 127.0.0.1 and to ::1. What it
// sends is caught on a socket of our own first; the stored line must be the text the rules
// take from those bytes, escaped.
TEST_F(Tcp, LoggerOverTcpAndIpv6IsStoredByteForByte) {
    const std::string loggerPath = "/usr/bin/logger";
    ASSERT_TRUE(testutil::fileExists(loggerPath))
        << "logger missing: scripts/setup.sh installs bsdutils";
    const std::string message = "tcp; tab\there \xc3\xbc ctl\x01 esc\x1b[0m del\x7f end";
    struct Form {
        const char* name;
        std::vector<std::string> options;
    } forms[] = {
        {"LF framing", {"--tcp"}},
        {"octet counting", {"--tcp", "--octet-count"}},
        {"datagram", {"--udp"}},
    };
    auto runLogger = [&](const Form& f, const std::string& host, unsigned short toPort) {
        std::vector<std::string> args = {"-n", host, "-P", std::to_string(toPort)};
        args.insert(args.end(), f.options.begin(), f.options.end());
        args.push_back(message);
        ServerProcess logger(args, dir.path(), "logger", loggerPath);
        EXPECT_EQ(logger.wait(10000), 0) << logger.err();
    };

    // What logger sends, caught (TCP here; the datagram in a socket of our own).
    std::vector<std::string> sent;
    {
        const unsigned short catchPort = testutil::pickUdpPort(1);
        TcpCatcher catcher(catchPort);
        for (size_t i = 0; i < 2; ++i) {
            runLogger(forms[i], "127.0.0.1", catchPort);
            ASSERT_TRUE(catcher.allClosed(i + 1, 5000)) << forms[i].name;
            const std::string all = catcher.bytes();
            sent.push_back(all.substr(i == 0 ? 0 : sent[0].size()));
        }
        const int udp = testutil::bindUdpSocket("127.0.0.1", catchPort);
        ASSERT_GE(udp, 0);
        runLogger(forms[2], "127.0.0.1", catchPort);
        char buf[4096];
        const ssize_t n = recv(udp, buf, sizeof buf, MSG_DONTWAIT);
        close(udp);
        ASSERT_GT(n, 0);
        sent.emplace_back(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(forms[i].name);
        const std::vector<std::string> texts =
            i < 2 ? testutil::expectedStreamTexts(sent[i]).texts
                  : std::vector<std::string>{testutil::expectedDatagramText(sent[i])};
        ASSERT_EQ(texts.size(), 1u) << sent[i];
        EXPECT_NE(texts[0].find(message), std::string::npos) << texts[0];
        expected.push_back(masked(testutil::expectedStoredText(texts[0])));
    }
    // Each framing as logger writes it: "LEN SP MSG", or MSG LF.
    EXPECT_EQ(sent[0].back(), '\n');
    EXPECT_EQ(sent[1].substr(0, sent[1].find(' ')),
              std::to_string(sent[1].size() - sent[1].find(' ') - 1));

    const unsigned short port = testutil::pickUdpPort(0);
    std::unique_ptr<ServerProcess> server = start(port);
    for (const std::string host : {"127.0.0.1", "::1"})
        for (const Form& f : forms) runLogger(f, host, port);
    ASSERT_TRUE(server->waitQueueEmpty(port));
    platform::sleepMs(200);  // the last connection's close, read by the server
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(testutil::listNames(logs()), (std::vector<std::string>{"127.0.0.1", "::1"}));
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        std::string rest;
        const std::vector<std::string> lines =
            testutil::splitCrLf(testutil::readSenderLog(senderDir(address)), &rest);
        EXPECT_EQ(rest, "");
        ASSERT_EQ(lines.size(), 3u);
        const std::string middle = ";" + address + ";";
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(forms[i].name);
            ASSERT_EQ(lines[i].substr(16, middle.size()), middle) << lines[i];
            EXPECT_EQ(masked(lines[i].substr(16 + middle.size())), expected[i]);
        }
    }
}

// rsyslog as a relay: datagrams in on a loopback port of its own, forwarded over TCP with each
// framing to a catcher of ours and, by a second action with the same message, to the server
// over IPv4 or IPv6. The server stores exactly what the rules take from the relayed bytes.
TEST_F(Tcp, RsyslogRelayOverTcpIsStoredByteForByte) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog";
    const unsigned short port = testutil::pickUdpPort(0), relayPort = testutil::pickUdpPort(1),
                         catchPort = testutil::pickUdpPort(2);
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server = start(port);
    struct Case {
        const char* framing;
        const char* target;
        const char* address;  // the directory the relayed lines go to
    } cases[] = {{"octet-counted", "127.0.0.1", "127.0.0.1"},
                 {"traditional", "127.0.0.1", "127.0.0.1"},
                 {"octet-counted", "::1", "::1"},
                 {"traditional", "::1", "::1"}};
    std::map<std::string, std::vector<std::string>> expected;  // by address
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.framing) + " to " + c.target);
        const std::string work = dir.file("rsyslog" + std::to_string(++run));
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        const std::string forward =
            "\" protocol=\"tcp\" TCP_Framing=\"" + std::string(c.framing) + "\")\n";
        testutil::writeFile(work + "/rsyslog.conf",
                            "global(workDirectory=\"" + work +
                                "\")\n"
                                "module(load=\"imudp\")\n"
                                "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                                std::to_string(relayPort) +
                                "\" ruleset=\"relay\")\n"
                                "ruleset(name=\"relay\") {\n"
                                "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                                std::to_string(catchPort) + forward +
                                "  action(type=\"omfwd\" target=\"" + c.target + "\" port=\"" +
                                std::to_string(port) + forward + "}\n");
        TcpCatcher catcher(catchPort);
        std::unique_ptr<ServerProcess> relay = testutil::startRsyslog(work);
        ASSERT_TRUE(relay->waitListening(relayPort)) << relay->err();
        testutil::UdpSender sender("127.0.0.2", relayPort);
        constexpr int kMessages = 50;
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_TRUE(sender.send("<13>Dec 11 18:00:00 host tag: relayed " + std::to_string(i) +
                                    " \t\xc3\xbc ; semi" +
                                    std::string(static_cast<size_t>(i) * 20, 'x')));
        }
        ASSERT_TRUE(testutil::eventually(
            [&] {
                return testutil::expectedStreamTexts(catcher.bytes()).texts.size() >=
                       static_cast<size_t>(kMessages);
            },
            10000))
            << catcher.bytes();
        EXPECT_EQ(relay->stop(SIGTERM, 10000), 0) << relay->err();
        ASSERT_TRUE(catcher.allClosed(1, 5000));
        const std::vector<std::string> texts = testutil::expectedStreamTexts(catcher.bytes()).texts;
        ASSERT_EQ(texts.size(), static_cast<size_t>(kMessages));
        EXPECT_NE(texts.back().find("relayed 49"), std::string::npos) << texts.back();
        for (const std::string& t : texts) expected[c.address].push_back(t);
    }
    platform::sleepMs(200);
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");
    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
    for (const auto& [address, texts] : expected) {
        EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(senderDir(address)), address,
                                            testutil::expectedStoredTexts(texts), stamps))
            << address;
    }
}

// 1,000 connections at once, each its own sender with its own numbered lines, beside a client
// that sends one byte a second: every line once and in order, all of them on disk while the
// slow client is still in the middle of its one line.
TEST_F(Tcp, AThousandConnectionsAndASlowOneDelayNoOne) {
    constexpr int kClients = 1000, kLines = 20;
    const unsigned short port = testutil::pickUdpPort(0);
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server = start(port);
    auto addressOf = [](int i) {
        return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    };
    auto lineOf = [](int i, int n) {
        return "<13>client " + std::to_string(i) + " line " + std::to_string(n);
    };

    // One byte a second for up to a minute; once the others are seen on disk, the rest at once.
    const std::string slowLine = "<13>slow: " + std::string(50, 's') + "\n";
    std::atomic<bool> slowDone{false}, hurry{false};
    TcpClient slow("127.0.0.2", port);
    std::thread trickle([&] {
        size_t at = 0;
        for (; at < slowLine.size() && !hurry; ++at) {
            if (!slow.send(slowLine.substr(at, 1))) break;
            for (int i = 0; i < 10 && !hurry; ++i) platform::sleepMs(100);
        }
        slowDone = at == slowLine.size();
        slow.send(slowLine.substr(at));
    });

    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(new TcpClient(addressOf(i), port));
    // Line by line across all connections, half of them octet-counted.
    for (int n = 0; n < kLines; ++n) {
        for (int i = 0; i < kClients; ++i) {
            const std::string text = lineOf(i, n);
            ASSERT_TRUE(clients[static_cast<size_t>(i)]->send(
                i % 2 ? std::to_string(text.size()) + " " + text : text + "\n"));
        }
    }
    auto allOnDisk = [&] {
        for (int i = 0; i < kClients; ++i) {
            const std::string log = testutil::readSenderLog(senderDir(addressOf(i)));
            if (log.size() < static_cast<size_t>(kLines) * 40) return false;
            std::string rest;
            if (testutil::splitCrLf(log, &rest).size() < static_cast<size_t>(kLines)) return false;
        }
        return true;
    };
    // SIGHUP: every buffer to its files now.
    bool onDisk = false;
    for (int tries = 0; tries < 100 && !onDisk && !slowDone; ++tries) {
        kill(server->pid(), SIGHUP);
        platform::sleepMs(300);
        onDisk = allOnDisk();
    }
    EXPECT_TRUE(onDisk);
    EXPECT_FALSE(slowDone) << "the slow client finished first";
    hurry = true;
    trickle.join();
    clients.clear();
    platform::sleepMs(200);
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");

    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
    int failures = 0;
    for (int i = 0; i < kClients && failures < 5; ++i) {
        std::vector<std::string> texts;
        for (int n = 0; n < kLines; ++n) texts.push_back(lineOf(i, n));
        ::testing::AssertionResult ok = testutil::holdsLogLines(
            testutil::readSenderLog(senderDir(addressOf(i))), addressOf(i), texts, stamps);
        if (!ok) ++failures;
        EXPECT_TRUE(ok) << addressOf(i);
    }
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(senderDir("127.0.0.2")),
                                        "127.0.0.2", {slowLine.substr(0, slowLine.size() - 1)},
                                        stamps));
}

// The bounds on the real binary, with a small limit and idle time: one connection past the
// limit is closed at once, a bad octet count closes its connection, a 1 MB frame without LF
// gives its first 1024 bytes and the next frame stands, a silent connection is closed.
TEST_F(Tcp, BoundsHoldOnTheRealBinary) {
    const unsigned short port = testutil::pickUdpPort(0);
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server = start(port,
                                                  "<tcp_max_connections>3</tcp_max_connections>"
                                                  "<tcp_idle_seconds>1</tcp_idle_seconds>");
    TcpClient quiet("127.0.0.2", port), counted("127.0.0.3", port), big("127.0.0.4", port);
    ASSERT_TRUE(quiet.send("<13>quiet\n"));
    ASSERT_TRUE(counted.send("9 <13>first"));
    ASSERT_TRUE(big.send("<13>big begins\n"));
    TcpClient refused("127.0.0.5", port);
    EXPECT_TRUE(refused.closedByServer(2000));
    // A count that is no number closes the connection; what came before it is kept.
    ASSERT_TRUE(counted.send("12x <13>never\n"));
    EXPECT_TRUE(counted.closedByServer(2000));
    const std::string mb(1 << 20, 'm');
    ASSERT_TRUE(big.send("<13>" + mb));
    ASSERT_TRUE(big.send("\n<13>after the long one\n"));
    // Silent for the idle time: closed.
    EXPECT_TRUE(quiet.closedByServer(4000));
    EXPECT_TRUE(big.closedByServer(4000));
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");

    const std::set<std::string> stamps = stampsBetween(begin, time(nullptr));
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(senderDir("127.0.0.2")),
                                        "127.0.0.2", {"<13>quiet"}, stamps));
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(senderDir("127.0.0.3")),
                                        "127.0.0.3", {"<13>first"}, stamps));
    EXPECT_TRUE(testutil::holdsLogLines(
        testutil::readSenderLog(senderDir("127.0.0.4")), "127.0.0.4",
        {"<13>big begins", "<13>" + mb.substr(0, 1020), "<13>after the long one"}, stamps));
    EXPECT_FALSE(testutil::fileExists(senderDir("127.0.0.5")));
}

// The crash-safety journal covers what came over TCP like datagrams: killed (SIGKILL) once the
// lines are dispatched and still buffered, the server writes them at the next start.
TEST_F(Tcp, MessagesOverTcpAreInTheJournal) {
    const unsigned short port = testutil::pickUdpPort(0);
    const time_t begin = time(nullptr);
    std::vector<std::string> texts;
    {
        std::unique_ptr<ServerProcess> server = start(port, "<output_screen>true</output_screen>");
        TcpClient client("::1", port);
        for (int i = 0; i < 5; ++i) {
            texts.push_back("<13>journaled " + std::to_string(i));
            ASSERT_TRUE(client.send(std::to_string(texts.back().size()) + " " + texts.back()));
        }
        // Echoed: dispatched, so journaled before.
        ASSERT_TRUE(testutil::eventually(
            [&] { return server->out().find("journaled 4") != std::string::npos; }, 10000))
            << server->out();
        EXPECT_EQ(testutil::readSenderLog(senderDir("::1")), "");
        EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    }
    std::unique_ptr<ServerProcess> again = start(port);
    EXPECT_EQ(again->stop(), 0) << again->err();
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(senderDir("::1")), "::1", texts,
                                        stampsBetween(begin, time(nullptr))));
}

}  // namespace
