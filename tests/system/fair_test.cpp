// One sender cannot take more than its rate, on the real binary: sender_rate over UDP
// (dropped, counted, told) and over TCP and RELP (read no faster, nothing lost), a group's own
// rate, a reload that changes the rate under load. (Floods on a small disk and a hundred
// thousand senders: tests/system/flood_test.cpp.) Senders are bound to 127.0.0.x and send to
// 127.0.0.1 only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/configured.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/relp.h"
#include "kit/server.h"

namespace {

using testutil::occurrences;
using testutil::ServerProcess;
using testutil::SteadyLoad;
using testutil::UdpSender;

class FairShare : public testutil::ConfiguredServerTest {
  protected:
    // After a stream sender over `rate` was slowed: counted as limited, told once when it began
    // and, once the client is closed and a second has passed, when it ended with nothing
    // dropped; every text stored, in order.
    void expectSlowedAndWhole(ServerProcess& server, testutil::TcpClient& client,
                              const std::vector<std::string>& texts, time_t begin, int rate) {
        std::map<std::string, std::string> s = stats(server);
        EXPECT_GT(number(s, "brindleaf_limited_total{reason=\"rate\"}"), 0u);
        client.close();
        EXPECT_TRUE(testutil::eventually(
            [&] { return server.err().find(" 0 datagrams dropped, ") != std::string::npos; },
            3000));
        EXPECT_EQ(server.stop(), 0) << server.err();
        EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(logs() + "/127.0.0.2"),
                                            "127.0.0.2", texts,
                                            testutil::stampsBetween(begin, time(nullptr))));
        EXPECT_EQ(occurrences(server.err(), "rate: 127.0.0.2 is over its rate of " +
                                                std::to_string(rate) + " messages a second"),
                  1u)
            << server.err();
    }
};

// Over its rate a sender's datagrams are dropped before anything records them, counted for it
// and in all, and told once when it begins and once a second after it ends; a sender within
// its rate and one whose group has a rate of its own lose nothing.
TEST_F(FairShare, OverItsRateASendersDatagramsAreDroppedCountedAndTold) {
    writeConfig("<sender_rate>50</sender_rate>",
                "<group name=\"core\" sender_rate=\"1000000\"><ip>127.0.0.4</ip></group>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    UdpSender flooder("127.0.0.2", port), quiet("127.0.0.3", port), core("127.0.0.4", port);
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(flooder.send("flood " + std::to_string(i)));
        ASSERT_TRUE(core.send("core " + std::to_string(i)));
        if (i < 20) {
            ASSERT_TRUE(quiet.send("quiet " + std::to_string(i)));
        }
    }
    ASSERT_TRUE(server.waitQueueEmpty(port));
    // Ended a second after its last datagram over the rate.
    ASSERT_TRUE(testutil::eventually(
        [&] { return server.err().find("within its rate again") != std::string::npos; }, 5000))
        << server.err();
    std::map<std::string, std::string> s = stats(server);
    const uint64_t dropped = number(s, "brindleaf_limited_total{reason=\"rate\"}");
    EXPECT_EQ(number(s, senderKey("brindleaf_sender_limited_total", "127.0.0.2", "rate")), dropped);
    EXPECT_EQ(number(s, "brindleaf_limited_total{reason=\"day_limit\"}"), 0u);
    EXPECT_EQ(s.count(senderKey("brindleaf_sender_limited_total", "127.0.0.3", "rate")), 0u);
    EXPECT_EQ(number(s, senderKey("brindleaf_sender_datagrams_total", "127.0.0.2")), 500u - dropped)
        << "what is dropped never reaches the dispatcher";
    EXPECT_EQ(number(s, "brindleaf_datagrams_received_total"), 1020u);
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_EQ(linesOf("127.0.0.2"), 500u - dropped);
    EXPECT_GE(linesOf("127.0.0.2"), 50u) << "the burst";
    EXPECT_LT(linesOf("127.0.0.2"), 100u);
    EXPECT_EQ(linesOf("127.0.0.3"), 20u);
    EXPECT_EQ(linesOf("core"), 500u);
    EXPECT_EQ(server.err(),
              "brindleaf: rate: 127.0.0.2 is over its rate of 50 messages a second: its datagrams "
              "are dropped, its connections read no faster\n"
              "brindleaf: rate: 127.0.0.2 is within its rate again after 1 second: " +
                  std::to_string(dropped) + " datagrams dropped, 0 stream messages held back\n");
}

// Over TCP nothing is dropped: the connection is read no faster than the rate, so the sender
// is slowed (its messages wait in the kernel's buffers) and every message arrives, in order.
TEST_F(FairShare, OverItsRateATcpSenderIsReadNoFasterAndLosesNothing) {
    writeConfig("<tcp>true</tcp><sender_rate>2000</sender_rate><sender_burst>100</sender_burst>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    ASSERT_TRUE(testutil::waitTcpListening(port));
    const time_t begin = time(nullptr);
    std::vector<std::string> texts;
    std::string frames;
    for (int i = 0; i < 4000; ++i) {
        texts.push_back("tcp " + std::to_string(i) + " " + std::string(40, 't'));
        frames += texts.back() + "\n";
    }
    const auto start = std::chrono::steady_clock::now();
    testutil::TcpClient client("127.0.0.2", port);
    ASSERT_TRUE(client.send(frames));
    ASSERT_TRUE(testutil::eventually(
        [&] {
            std::map<std::string, std::string> s = stats(server);
            return number(s, senderKey("brindleaf_sender_datagrams_total", "127.0.0.2")) == 4000;
        },
        15000, 100));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 3900 past the burst at 2000 a second.
    EXPECT_GE(seconds, 1.6);
    EXPECT_LT(seconds, 8.0);
    expectSlowedAndWhole(server, client, texts, begin, 2000);
}

// Over RELP likewise: the session is not read while its sender owes its bucket (a client's
// window of unanswered commands fills meanwhile, and it waits), its answers go on, and every
// message is stored, in order, and answered once.
TEST_F(FairShare, OverItsRateARelpSenderIsReadNoFasterAndLosesNothing) {
    const unsigned short relpPort = static_cast<unsigned short>(port + 1);
    writeConfig(
        "<sender_rate>1000</sender_rate><sender_burst>100</sender_burst><relp>true</relp>"
        "<relp_port>" +
        std::to_string(relpPort) + "</relp_port>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    ASSERT_TRUE(testutil::waitTcpListening(relpPort));
    const time_t begin = time(nullptr);
    constexpr int kMessages = 3000;
    std::vector<std::string> texts;
    std::string frames = testutil::relpOpen();
    for (int i = 0; i < kMessages; ++i) {
        texts.push_back("relp " + std::to_string(i) + " " + std::string(40, 'r'));
        frames += testutil::relpFrame(static_cast<uint32_t>(i + 2), "syslog", texts.back());
    }
    testutil::TcpClient client("127.0.0.2", relpPort);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { EXPECT_TRUE(client.send(frames)); });
    const std::vector<testutil::RelpReply> replies =
        testutil::readRelpReplies(client.fd(), kMessages + 1, 20000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    ASSERT_EQ(replies.size(), static_cast<size_t>(kMessages + 1)) << server.err();
    for (int i = 1; i <= kMessages; ++i) {
        EXPECT_EQ(replies[static_cast<size_t>(i)].txnr, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(replies[static_cast<size_t>(i)].data, "200 OK");
    }
    // The last read comes once the bucket has taken what the reads before it gave: the first
    // 64 KiB (some 870 messages) at once, the rest at 1000 a second past the burst.
    EXPECT_GE(seconds, 1.2);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(number(stats(server), "brindleaf_relp_acknowledged_total"),
              static_cast<uint64_t>(kMessages));
    expectSlowedAndWhole(server, client, texts, begin, 1000);
}

// A reload that raises the rate under a steady load: from then on nothing is limited, and no
// message is lost but those dropped before, none repeated, none out of order.
TEST_F(FairShare, AReloadChangesTheRateUnderLoad) {
    writeConfig("<sender_rate>50</sender_rate>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    SteadyLoad load(port, 2, 400);
    load.start();
    platform::sleepMs(600);
    std::map<std::string, std::string> s = stats(server);
    EXPECT_GT(number(s, "brindleaf_limited_total{reason=\"rate\"}"), 40u);
    writeConfig("<sender_rate>100000</sender_rate>");
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(testutil::eventually(
        [&] { return number(stats(server), "brindleaf_reloads_total") == 1; }, 5000, 20));
    const uint64_t atReload = number(stats(server), "brindleaf_limited_total{reason=\"rate\"}");
    platform::sleepMs(800);
    load.stop();
    ASSERT_TRUE(server.waitQueueEmpty(port));
    s = stats(server);
    const uint64_t limited = number(s, "brindleaf_limited_total{reason=\"rate\"}");
    EXPECT_LE(limited - atReload, 5u) << "only what was on its way before the reload";
    // Each sender's time over its rate ends a second after its last datagram over it.
    EXPECT_TRUE(testutil::eventually(
        [&] { return occurrences(server.err(), "is within its rate again") == 2; }, 3000))
        << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
    uint64_t lost = 0;
    for (unsigned k = 0; k < load.senders(); ++k) {
        const testutil::LoadTally tally = testutil::tallyLoad(
            testutil::readSenderLog(logs() + "/" + SteadyLoad::address(k)), k, load.sent(k));
        EXPECT_EQ(tally.duplicated + tally.outOfOrder + tally.foreign, 0u) << tally.describe();
        lost += tally.lost;
    }
    EXPECT_EQ(lost, limited);
}

}  // namespace
