// Filing by host name (directory_by hostname) on the real binary: an rsyslog relay of our own
// forwarding the messages of several hosts over UDP and TCP in both header forms, real-world
// and hostile names, forged names past the cap, a SIGHUP that switches the rule, and a SIGKILL
// followed by a new start. Every sender is on loopback: 127.0.0.x to 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/configured.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/hostnames.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::UdpSender;

namespace {

class HostName : public testutil::ConfiguredServerTest {
  protected:
    // config.xml with these settings and groups; the server started with it alone.
    std::unique_ptr<ServerProcess> start(const std::string& settings,
                                         const std::string& maps = "") {
        writeConfig(settings, maps);
        std::unique_ptr<ServerProcess> server(new ServerProcess({}, dir.path()));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        return server;
    }
    // Sends each text from `from`, waiting now and then until the server has read them.
    void send(ServerProcess& server, const std::string& from,
              const std::vector<std::string>& texts) {
        UdpSender sender(from, port);
        for (size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(sender.send(texts[i]));
            if (i % 200 == 199) {
                ASSERT_TRUE(server.waitQueueEmpty(port));
            }
        }
        ASSERT_TRUE(server.waitQueueEmpty(port));
    }
    // The statistics file as it stands, without asking for it: also after the server stopped.
    std::map<std::string, std::string> statsOnFile() {
        return testutil::promSamples(testutil::readFile(dir.file("stats.prom")));
    }
};

// rsyslog takes the messages of three hosts on four inputs of its own and forwards each input's
// one way: RFC 3164 (its traditional forward) or RFC 5424, over UDP or over TCP. Every host has
// one directory with exactly its messages, once each and in order per way, all with the relay's
// address; the relay itself has none.
TEST_F(HostName, ARelaysHostsEachGetTheirOwnDirectory) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog";
    std::unique_ptr<ServerProcess> server =
        start("<tcp>true</tcp><directory_by>hostname</directory_by>");
    ASSERT_TRUE(testutil::waitTcpListening(port));
    struct Way {
        const char* name;
        const char* protocol;
        const char* templateName;  // "": the relay's default
        bool rfc5424;
    } ways[] = {{"3164-udp", "udp", "", false},
                {"3164-tcp", "tcp", "", false},
                {"5424-udp", "udp", "RSYSLOG_SyslogProtocol23Format", true},
                {"5424-tcp", "tcp", "RSYSLOG_SyslogProtocol23Format", true}};
    const std::string work = dir.file("rsyslog");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    std::string conf = "global(workDirectory=\"" + work + "\")\nmodule(load=\"imudp\")\n";
    std::vector<unsigned short> inputs;
    for (size_t w = 0; w < 4; ++w) {
        const Way& way = ways[w];
        inputs.push_back(testutil::pickUdpPort(static_cast<unsigned>(w + 1)));
        conf += "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(inputs[w]) +
                "\" ruleset=\"" + way.name + "\")\nruleset(name=\"" + way.name +
                "\") {\n  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                std::to_string(port) + "\" protocol=\"" + way.protocol + "\"" +
                (way.templateName[0] ? std::string(" template=\"") + way.templateName + "\"" : "") +
                (std::string(way.protocol) == "tcp" ? " TCP_Framing=\"octet-counted\"" : "") +
                ")\n}\n";
    }
    testutil::writeFile(work + "/rsyslog.conf", conf);
    std::unique_ptr<ServerProcess> relay = testutil::startRsyslog(work);
    for (unsigned short input : inputs) ASSERT_TRUE(relay->waitListening(input)) << relay->err();

    const char* const hosts[] = {"gw1", "GW2.Branch.Example", "192.0.2.7"};
    const char* const directories[] = {"gw1", "gw2.branch.example", "192.0.2.7"};
    constexpr int kPerHost = 40;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> sent;  // dir, way
    for (size_t w = 0; w < 4; ++w) {
        UdpSender device("127.0.0.2", inputs[w]);
        for (int n = 0; n < kPerHost; ++n) {
            for (size_t h = 0; h < 3; ++h) {
                const std::string text =
                    std::string(ways[w].name) + " " + directories[h] + " seq=" + std::to_string(n);
                ASSERT_TRUE(device.send(ways[w].rfc5424 ? testutil::rfc5424Text(hosts[h], text)
                                                        : testutil::rfc3164Text(hosts[h], text)));
                sent[directories[h]][ways[w].name].push_back(text);
            }
        }
    }
    // Everything through the relay: 4 x 3 x 40 lines.
    ASSERT_TRUE(testutil::eventually(
        [&] {
            kill(server->pid(), SIGUSR1);
            platform::sleepMs(20);
            return statsOnFile()["brindleaf_hostname_messages_total{outcome=\"name\"}"] == "480";
        },
        10000, 50))
        << statsOnFile()["brindleaf_hostname_messages_total{outcome=\"name\"}"];
    EXPECT_EQ(relay->stop(SIGTERM, 10000), 0) << relay->err();
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(testutil::listNames(logs()),
              (std::vector<std::string>{"192.0.2.7", "gw1", "gw2.branch.example"}));
    for (const char* directory : directories) {
        SCOPED_TRACE(directory);
        // Each line: the relay's address, a header of the way's form with the host as the
        // device wrote it, and the text; per way in the order sent.
        std::map<std::string, std::vector<std::string>> got;
        for (const std::string& line : texts(directory)) {
            ASSERT_EQ(line.compare(0, 10, "127.0.0.1;"), 0) << line;
            const size_t at = line.find(" seq=");
            ASSERT_NE(at, std::string::npos) << line;
            const size_t way = line.rfind(' ', line.rfind(' ', at - 1) - 1) + 1;
            got[line.substr(way, line.find(' ', way) - way)].push_back(line.substr(way));
        }
        EXPECT_EQ(got, sent[directory]);
    }
}

// The table of names as relays and devices write them, hostile ones among them, sent by one
// device: each in the directory its name gives or in the device's, counted by outcome; nothing
// is made outside the output directory, and every directory is one the table names.
TEST_F(HostName, HostileNamesGoToTheSendersDirectory) {
    std::unique_ptr<ServerProcess> server =
        start("<directory_by>hostname</directory_by>", testutil::kHostCaseMaps);
    const std::vector<testutil::HostCase> cases = testutil::hostCases();
    std::vector<std::string> messages;
    for (const testutil::HostCase& c : cases) messages.push_back(c.text);
    send(*server, "127.0.0.2", messages);
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");
    std::map<std::string, std::vector<std::string>> expected;
    std::map<std::string, uint64_t> outcomes;
    for (const testutil::HostCase& c : cases) {
        expected[c.directory.empty() ? "127.0.0.2" : c.directory].push_back(
            "127.0.0.2;" + testutil::expectedStoredText(c.text));
        ++outcomes[c.outcome];
    }
    std::vector<std::string> names;
    for (const auto& entry : expected) {
        names.push_back(entry.first);
        EXPECT_EQ(texts(entry.first), entry.second) << entry.first;
    }
    EXPECT_EQ(testutil::listNames(logs()), names);
    EXPECT_EQ(testutil::listNames(dir.path()),
              (std::vector<std::string>{"config.xml", "logs", "stats.prom"}));
    std::map<std::string, std::string> figures = statsOnFile();
    for (const auto& o : outcomes)
        EXPECT_EQ(figures["brindleaf_hostname_messages_total{outcome=\"" + o.first + "\"}"],
                  std::to_string(o.second))
            << o.first;
    EXPECT_EQ(figures["brindleaf_directory_lines_total{directory=\"branch\"}"], "2");
}

// 300 forged names from one address with hostnames_per_address 20: 20 directories, the rest in
// the address's, counted; one line on standard error. Another address keeps its own count.
TEST_F(HostName, ForgedNamesPastTheCapGoToTheAddresssDirectory) {
    std::unique_ptr<ServerProcess> server = start(
        "<directory_by>hostname</directory_by><hostnames_per_address>20</hostnames_per_address>");
    std::vector<std::string> forged, capped;
    for (int i = 0; i < 300; ++i) {
        forged.push_back(testutil::rfc5424Text("forged" + std::to_string(i), "x"));
        if (i >= 20) capped.push_back("127.0.0.3;" + forged.back());
    }
    send(*server, "127.0.0.3", forged);
    send(*server, "127.0.0.4", {testutil::rfc5424Text("forged299", "another address")});
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(),
              "brindleaf: 127.0.0.3 gave 20 host names today "
              "(hostnames_per_address): its messages with further new names go "
              "to " +
                  logs() + "/127.0.0.3/\n");
    EXPECT_EQ(texts("127.0.0.3"), capped);
    EXPECT_EQ(testutil::listNames(logs()).size(), 20u + 2);  // and 127.0.0.3, forged299
    EXPECT_EQ(texts("forged299"),
              std::vector<std::string>{"127.0.0.4;" +
                                       testutil::rfc5424Text("forged299", "another address")});
    std::map<std::string, std::string> figures = statsOnFile();
    EXPECT_EQ(figures["brindleaf_hostname_messages_total{outcome=\"capped\"}"], "280");
    EXPECT_EQ(figures["brindleaf_hostname_messages_total{outcome=\"name\"}"], "21");
}

// A SIGHUP switches directory_by: what came before stays in the device's directory, what comes
// after goes to the host's.
TEST_F(HostName, ASighupSwitchesTheRuleForTheLinesAfterIt) {
    std::unique_ptr<ServerProcess> server = start("");
    const std::string before = testutil::rfc3164Text("gw1", "before");
    const std::string after = testutil::rfc3164Text("gw1", "after");
    send(*server, "127.0.0.2", {before});
    // Dispatched (a reload applies to what the dispatcher takes after it, read before or not).
    ASSERT_TRUE(testutil::eventually(
        [&] {
            kill(server->pid(), SIGUSR1);
            platform::sleepMs(20);
            return statsOnFile()["brindleaf_sender_datagrams_total{sender=\"127.0.0.2\"}"] == "1";
        },
        10000, 50));
    writeConfig("<directory_by>hostname</directory_by>", "");
    kill(server->pid(), SIGHUP);
    // The host name's figures appear once the dispatcher files by it.
    ASSERT_TRUE(testutil::eventually(
        [&] {
            kill(server->pid(), SIGUSR1);
            platform::sleepMs(20);
            return statsOnFile().count("brindleaf_hostname_messages_total{outcome=\"name\"}") == 1;
        },
        10000, 50));
    send(*server, "127.0.0.2", {after});
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(texts("127.0.0.2"), std::vector<std::string>{"127.0.0.2;" + before});
    EXPECT_EQ(texts("gw1"), std::vector<std::string>{"127.0.0.2;" + after});
}

// Killed with lines of four hosts in memory (one of them past the cap of its address), then
// started again: every line once, in the directory it was filed in, in order. The cap's line
// comes once, from the run that made the decision: the first, or the replay when the kill
// came before the first took the messages from its queue.
TEST_F(HostName, AKillAndANewStartFileEveryLineOnceInItsHostsDirectory) {
    const std::string settings =
        "<directory_by>hostname</directory_by><hostnames_per_address>3</hostnames_per_address>";
    std::map<std::string, std::vector<std::string>> expected;
    std::string said;
    {
        std::unique_ptr<ServerProcess> server = start(settings);
        std::vector<std::string> texts;
        for (int n = 0; n < 400; ++n) {
            const std::string host = "host" + std::to_string(n % 4);
            texts.push_back(testutil::rfc3164Text(host, "line " + std::to_string(n)));
            expected[n % 4 == 3 ? "127.0.0.2" : host].push_back("127.0.0.2;" + texts.back());
        }
        send(*server, "127.0.0.2", texts);
        platform::sleepMs(100);  // the last datagrams read are in the journal too
        EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
        said = server->err();
    }
    for (const auto& entry : expected)
        EXPECT_EQ(testutil::readSenderLog(logs() + "/" + entry.first), "")
            << "nothing of " << entry.first << " was written before the kill";
    {
        std::unique_ptr<ServerProcess> server = start(settings);
        EXPECT_EQ(server->stop(), 0) << server->err();
        said += server->err();
    }
    EXPECT_EQ(said,
              "brindleaf: 127.0.0.2 gave 3 host names today (hostnames_per_address): its "
              "messages with further new names go to " +
                  logs() + "/127.0.0.2/\n");
    std::vector<std::string> names;
    for (const auto& entry : expected) {
        names.push_back(entry.first);
        EXPECT_EQ(texts(entry.first), entry.second) << entry.first;
    }
    EXPECT_EQ(testutil::listNames(logs()), names);
}

}  // namespace
