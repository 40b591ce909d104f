// Several servers behind the kernel's own balancer, each in a network namespace of its own with
// its own output directory. An nftables rule in the balancer's namespace hashes the sender's
// address alone into one of 12 slots, each slot naming a server, and forwards there (DNAT)
// with the source address kept:
//
//   senders (300 addresses 10.201.1-2.x) -- balancer 10.201.0.1:514 -- 10.202.K.2:514, K = 0..2
//
// Every address lives only in the namespaces this test makes and removes; nothing leaves the
// machine. Needs root, iproute2, nftables and conntrack; skipped with the reason otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/netns.h"
#include "kit/oracle.h"
#include "kit/server.h"

using testutil::NetworkNamespace;
using testutil::RunResult;
using testutil::ServerProcess;

namespace {

constexpr unsigned kInstances = 3;
constexpr unsigned kSlots = 12;  // slot s goes to instance s % 3 until the failover
constexpr unsigned kSenders = 300;
constexpr unsigned kRoundsPerSecond = 80;  // a round: one message from every sender
constexpr unsigned kRoundsBefore = 120;    // all three instances up
constexpr unsigned kPinnedRounds = 10;     // the map changed, conntrack not yet flushed
constexpr unsigned kRoundsAfter = 120;     // after the flush
constexpr unsigned kGone = 1;              // the instance the failover stops
constexpr unsigned short kPort = 514;      // in the namespaces, where no one else listens
const char* const kVirtualAddress = "10.201.0.1";

std::string senderAddress(unsigned i) {
    return "10.201." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}
std::string instanceAddress(unsigned k) {
    return "10.202." + std::to_string(k) + ".2";
}
std::string mac(unsigned link, unsigned end) {
    char text[32];
    std::snprintf(text, sizeof text, "02:b1:00:00:%02x:%02x", link, end);
    return text;
}

std::string messageText(unsigned sender, unsigned round) {
    char number[16];
    std::snprintf(number, sizeof number, "%06u", round);
    return "<134>balanced: " + senderAddress(sender) + " message " + number +
           " sent through the balancer to one instance of several, by the hash of its address";
}
std::vector<std::string> messageTexts(unsigned sender, unsigned from, unsigned to) {
    std::vector<std::string> texts;
    for (unsigned round = from; round < to; ++round) texts.push_back(messageText(sender, round));
    return texts;
}

// The slots as the nftables map lists them: slot : instance address.
std::string slotElements(const std::vector<unsigned>& instanceOfSlot) {
    std::string elements;
    for (unsigned s = 0; s < kSlots; ++s)
        elements +=
            (s ? ", " : "") + std::to_string(s) + " : " + instanceAddress(instanceOfSlot[s]);
    return elements;
}

class BalancedReceivers : public ::testing::Test {
  protected:
    testutil::TempDir dir{"/tmp/brindleaf-balancer-"};
    std::unique_ptr<NetworkNamespace> senders_, balancer_;
    std::vector<std::unique_ptr<NetworkNamespace>> receivers_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    std::vector<int> sockets_;
    time_t started_ = 0;

    ~BalancedReceivers() override {
        for (int fd : sockets_) close(fd);
        servers_.clear();  // SIGKILL to a server still running, before its namespace goes
    }

    std::string outputDir(unsigned k) const { return dir.file("instance-" + std::to_string(k)); }

    static ::testing::AssertionResult ran(const RunResult& r, const std::string& what) {
        if (r.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << ": status " << r.status << ", " << r.err;
    }
    // `ip -n NAMESPACE -batch` over these lines.
    ::testing::AssertionResult ipBatch(const NetworkNamespace& ns,
                                       const std::vector<std::string>& lines) {
        const std::string file = dir.file(ns.name() + ".ip");
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        testutil::writeFile(file, text);
        return ran(testutil::runCommand("ip -n " + ns.name() + " -batch " + file), file);
    }

    void SetUp() override {
        const std::string why = testutil::namespacesUnavailable({"nft", "conntrack"});
        if (!why.empty()) GTEST_SKIP() << why;
        const std::string prefix = "brindleaf-" + std::to_string(getpid()) + "-";
        senders_ = std::make_unique<NetworkNamespace>(prefix + "senders");
        balancer_ = std::make_unique<NetworkNamespace>(prefix + "balancer");
        for (unsigned k = 0; k < kInstances; ++k)
            receivers_.push_back(
                std::make_unique<NetworkNamespace>(prefix + "instance" + std::to_string(k)));
        const RunResult probe = balancer_->run("nft add table ip probe");
        if (probe.status != 0) GTEST_SKIP() << "nftables refused here: " << probe.err;

        // The links, each end with a fixed MAC so that the neighbours can be written down:
        // the first packets of 300 senders would overflow the queue of an unresolved neighbour.
        ASSERT_TRUE(ran(testutil::runCommand("ip -n " + senders_->name() + " link add lb address " +
                                             mac(0, 1) + " type veth peer name senders address " +
                                             mac(0, 2) + " netns " + balancer_->name()),
                        "veth senders-balancer"));
        std::vector<std::string> senderLines = {
            "link set lo up", "addr add 10.201.0.2/16 dev lb", "link set lb up",
            "route add default via 10.201.0.1",
            "neigh replace 10.201.0.1 lladdr " + mac(0, 2) + " dev lb nud permanent"};
        for (unsigned i = 0; i < kSenders; ++i)
            senderLines.push_back("addr add " + senderAddress(i) + "/32 dev lb");
        ASSERT_TRUE(ipBatch(*senders_, senderLines));

        std::vector<std::string> balancerLines = {
            "link set lo up", "addr add 10.201.0.1/16 dev senders", "link set senders up"};
        for (unsigned k = 0; k < kInstances; ++k) {
            const std::string link = "i" + std::to_string(k), net = "10.202." + std::to_string(k);
            ASSERT_TRUE(ran(testutil::runCommand("ip -n " + balancer_->name() + " link add " +
                                                 link + " address " + mac(k + 1, 1) +
                                                 " type veth peer name lb address " +
                                                 mac(k + 1, 2) + " netns " + receivers_[k]->name()),
                            "veth balancer-" + link));
            balancerLines.push_back("addr add " + net + ".1/24 dev " + link);
            balancerLines.push_back("link set " + link + " up");
            balancerLines.push_back("neigh replace " + instanceAddress(k) + " lladdr " +
                                    mac(k + 1, 2) + " dev " + link + " nud permanent");
            ASSERT_TRUE(
                ipBatch(*receivers_[k], {"link set lo up", "addr add " + net + ".2/24 dev lb",
                                         "link set lb up", "route add default via " + net + ".1"}));
        }
        ASSERT_TRUE(ipBatch(*balancer_, balancerLines));
        ASSERT_TRUE(ran(balancer_->run("echo 1 >/proc/sys/net/ipv4/ip_forward"), "ip_forward"));

        // The hash of the source address alone picks the slot; DNAT keeps the source address
        // (no masquerade). The seed is fixed: a reloaded rule hashes as before.
        std::vector<unsigned> instanceOfSlot;
        for (unsigned s = 0; s < kSlots; ++s) instanceOfSlot.push_back(s % kInstances);
        const std::string port = std::to_string(kPort), slots = std::to_string(kSlots);
        std::string ruleset = "table ip brindleaf_balancer {\n";
        ruleset += "    map slots {\n";
        ruleset += "        type mark : ipv4_addr\n";
        ruleset += "        elements = { " + slotElements(instanceOfSlot) + " }\n";
        ruleset += "    }\n";
        ruleset += "    chain prerouting {\n";
        ruleset += "        type nat hook prerouting priority dstnat; policy accept;\n";
        ruleset += std::string("        ip daddr ") + kVirtualAddress + " udp dport " + port +
                   " meta mark set jhash ip saddr mod " + slots +
                   " seed 0x5eed dnat to meta mark map @slots\n";
        ruleset += "    }\n";
        ruleset += "}\n";
        const std::string rules = dir.file("balancer.nft");
        testutil::writeFile(rules, ruleset);
        ASSERT_TRUE(ran(balancer_->run("nft -f " + rules), "nft -f " + rules));

        started_ = time(nullptr);
        for (unsigned k = 0; k < kInstances; ++k) {
            servers_.push_back(std::make_unique<ServerProcess>(
                receivers_[k]->execArgs(testutil::binaryPath(),
                                        {"-p", std::to_string(kPort), "-od", outputDir(k)}),
                dir.path(), "", testutil::ipCommandPath()));
        }
        for (unsigned k = 0; k < kInstances; ++k)
            ASSERT_TRUE(servers_[k]->waitListening(kPort, 20000))
                << "instance " << k << ": " << servers_[k]->err();

        senders_->enter([this] {
            for (unsigned i = 0; i < kSenders; ++i) {
                const int fd = testutil::bindUdpSocket(senderAddress(i), 0);
                if (fd < 0) throw std::runtime_error("cannot bind " + senderAddress(i));
                sockets_.push_back(fd);
            }
        });
    }

    // Rounds [from, to) at kRoundsPerSecond. Every few rounds it waits while a live server's
    // socket holds more than 256 KiB: a server short of CPU holds the load back instead of
    // losing datagrams to a full receive buffer.
    void sendRounds(unsigned from, unsigned to) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(kPort);
        inet_pton(AF_INET, kVirtualAddress, &target.sin_addr);
        const auto begin = std::chrono::steady_clock::now();
        for (unsigned round = from; round < to; ++round) {
            std::this_thread::sleep_until(
                begin + std::chrono::microseconds((round - from) * 1000000ull / kRoundsPerSecond));
            for (unsigned i = 0; i < kSenders; ++i) {
                const std::string text = messageText(i, round);
                ASSERT_EQ(sendto(sockets_[i], text.data(), text.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&target), sizeof target),
                          static_cast<ssize_t>(text.size()))
                    << senderAddress(i) << ": " << std::strerror(errno);
            }
            if (round % 4 != 3) continue;
            for (auto& server : servers_) {
                if (!server->running()) continue;
                ASSERT_TRUE(server->waitQueueAtMost(kPort, 256 * 1024, 20000))
                    << "a server stopped reading";
            }
        }
    }

    int64_t counter(unsigned k, const std::string& name) const {
        const auto counters = receivers_[k]->udpCounters();
        const auto found = counters.find(name);
        return found == counters.end() ? -1 : found->second;
    }
    // Datagrams that reached the instances' namespaces: delivered to a socket there, or (the
    // gone instance's) finding none.
    int64_t arrived() const {
        int64_t sum = counter(kGone, "NoPorts");
        for (unsigned k = 0; k < kInstances; ++k) sum += counter(k, "InDatagrams");
        return sum;
    }
};

TEST_F(BalancedReceivers, EverySenderStaysWholeOnOneInstanceAndAFailoverMovesOnlyTheGonesSenders) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t before = kRoundsBefore * int64_t{kSenders};
    ASSERT_NO_FATAL_FAILURE(sendRounds(0, kRoundsBefore));
    ASSERT_TRUE(testutil::eventually([&] { return arrived() == before; }, 20000, 20))
        << arrived() << " of " << before << " datagrams arrived";

    // The failover: the instance stops (writing all it received), its slots go to the others
    // in one transaction. Conntrack still holds its senders' flows: until they are flushed,
    // their datagrams go to the gone instance's address and find no socket there.
    ASSERT_EQ(servers_[kGone]->stop(SIGTERM), 0) << servers_[kGone]->err();
    std::vector<unsigned> survivors;
    for (unsigned k = 0; k < kInstances; ++k)
        if (k != kGone) survivors.push_back(k);
    // By turns: slot 1 -> instance 0, 4 -> 2, 7 -> 0, 10 -> 2.
    std::string deleted, added;
    for (unsigned s = kGone, turn = 0; s < kSlots; s += kInstances, ++turn) {
        deleted += (deleted.empty() ? "" : ", ") + std::to_string(s);
        added += (added.empty() ? "" : ", ") + std::to_string(s) + " : " +
                 instanceAddress(survivors[turn % survivors.size()]);
    }
    const std::string switchFile = dir.file("failover.nft");
    testutil::writeFile(switchFile, "delete element ip brindleaf_balancer slots { " + deleted +
                                        " }\nadd element ip brindleaf_balancer slots { " + added +
                                        " }\n");
    ASSERT_TRUE(ran(balancer_->run("nft -f " + switchFile), "nft -f " + switchFile));
    const int64_t noPortsBefore = counter(kGone, "NoPorts");
    ASSERT_NO_FATAL_FAILURE(sendRounds(kRoundsBefore, kRoundsBefore + kPinnedRounds));
    const RunResult flushed =
        balancer_->run("conntrack -D -p udp --reply-src " + instanceAddress(kGone));
    ASSERT_TRUE(ran(flushed, "conntrack -D"));
    const unsigned resumed = kRoundsBefore + kPinnedRounds, end = resumed + kRoundsAfter;
    ASSERT_NO_FATAL_FAILURE(sendRounds(resumed, end));
    const int64_t total = end * int64_t{kSenders};
    ASSERT_TRUE(testutil::eventually([&] { return arrived() == total; }, 20000, 20))
        << arrived() << " of " << total << " datagrams arrived";
    const int64_t pinned = counter(kGone, "NoPorts") - noPortsBefore;

    for (unsigned k = 0; k < kInstances; ++k) {
        SCOPED_TRACE("instance " + std::to_string(k));
        EXPECT_EQ(counter(k, "RcvbufErrors"), 0);
        EXPECT_EQ(counter(k, "InErrors"), 0);
        EXPECT_EQ(servers_[k]->stop(SIGTERM), 0) << servers_[k]->err();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Where each sender's directory is: every tree is read whole, and a directory that is no
    // sender's (the balancer's own address: the source rewritten) is a failure.
    std::set<std::string> addresses;
    for (unsigned i = 0; i < kSenders; ++i) addresses.insert(senderAddress(i));
    std::map<std::string, std::vector<unsigned>> treesOf;
    for (unsigned k = 0; k < kInstances; ++k) {
        for (const std::string& name : testutil::listNames(outputDir(k))) {
            if (name[0] == '.') continue;
            EXPECT_TRUE(addresses.count(name)) << "instance " << k << " has a directory " << name;
            treesOf[name].push_back(k);
        }
    }

    const std::set<std::string> stamps = testutil::stampsBetween(started_, time(nullptr));
    std::vector<unsigned> sendersOn(kInstances), movedTo(kInstances);
    int64_t onDisk = 0, expectedOnDisk = 0, lost = 0;
    std::vector<std::string> wrong;  // one entry per sender whose lines are not as they should be
    for (unsigned i = 0; i < kSenders; ++i) {
        const std::string address = senderAddress(i);
        const std::vector<unsigned>& trees = treesOf[address];
        // Its lines in tree k are exactly its texts [from, to), in order.
        auto holds = [&](unsigned k, unsigned from, unsigned to) {
            const std::string bytes = testutil::readSenderLog(outputDir(k) + "/" + address);
            const std::vector<std::string> lines = testutil::splitCrLf(bytes);
            const std::vector<std::string> texts =
                testutil::expectedStoredTexts(messageTexts(i, from, to));
            std::set<std::string> found;
            for (const std::string& line : lines) found.insert(line.substr(line.find(';', 17) + 1));
            for (const std::string& text : texts) lost += !found.count(text);
            onDisk += static_cast<int64_t>(lines.size());
            expectedOnDisk += to - from;
            const auto result = testutil::holdsLogLines(bytes, address, texts, stamps);
            if (!result)
                wrong.push_back(address + " in instance " + std::to_string(k) + ": " +
                                result.message());
        };
        if (trees.size() == 1 && trees[0] != kGone) {
            ++sendersOn[trees[0]];
            holds(trees[0], 0, end);
        } else if (trees.size() == 2 && (trees[0] == kGone) != (trees[1] == kGone)) {
            // A moved sender: the gone instance's tree up to its stop, then, past the rounds
            // that conntrack kept pinned to it, one survivor's tree.
            const unsigned survivor = trees[0] == kGone ? trees[1] : trees[0];
            ++sendersOn[kGone];
            ++movedTo[survivor];
            holds(kGone, 0, kRoundsBefore);
            holds(survivor, resumed, end);
        } else {
            std::string where;
            for (unsigned k : trees) where += " " + std::to_string(k);
            wrong.push_back(address + " in " + std::to_string(trees.size()) + " trees:" + where);
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " senders wrong, the first: " << wrong[0];
    const unsigned moved = sendersOn[kGone];
    for (unsigned k = 0; k < kInstances; ++k) EXPECT_GT(sendersOn[k], 0u) << "instance " << k;
    for (unsigned k : survivors) EXPECT_GT(movedTo[k], 0u) << "moved to instance " << k;
    EXPECT_EQ(pinned, int64_t{moved} * kPinnedRounds)
        << "the moved senders' datagrams between the map change and the flush";
    EXPECT_EQ(onDisk + pinned, total);

    std::ostringstream figures;
    figures << "balancer: " << kInstances << " instances, " << kSenders << " senders, " << total
            << " messages in " << end << " rounds at " << kRoundsPerSecond * kSenders
            << "/s offered, " << seconds << " s\n"
            << "  split:";
    for (unsigned k = 0; k < kInstances; ++k)
        figures << " instance " << k << " " << sendersOn[k] << " senders"
                << (k + 1 < kInstances ? "," : "\n");
    figures << "  on disk " << onDisk << " of the " << expectedOnDisk
            << " the instances received, lost " << lost
            << "; senders not as they should be: " << wrong.size() << "\n"
            << "  failover after round " << kRoundsBefore << ": instance " << kGone
            << " stopped, its " << moved << " senders moved:";
    for (size_t n = 0; n < survivors.size(); ++n)
        figures << (n ? ", " : " ") << movedTo[survivors[n]] << " to instance " << survivors[n];
    figures << "; map changed alone for " << kPinnedRounds << " rounds: " << pinned
            << " datagrams of the moved senders pinned by conntrack to the gone instance, none"
               " stored; after conntrack -D they continue from round "
            << resumed << " on the survivors, complete and in order\n";
    std::cout << figures.str();
    RecordProperty("figures", figures.str());
}

}  // namespace
