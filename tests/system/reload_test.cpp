// SIGHUP reads config.xml again while the real binary runs: groups added and senders moved take
// effect at once, a port change is reported and kept, a broken file changes nothing; each step
// with its lines on disk and its counts in the statistics file. A burst of SIGHUPs under a
// steady load gives a few reloads and loses or repeats no line. Senders are bound to 127.0.0.x
// and send to 127.0.0.1 only.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::SteadyLoad;

namespace {

class Reload : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    void writeConfig(unsigned short port, const std::string& maps) {
        testutil::writeFile(dir.file("config.xml"),
                            "<settings><output_dir>logs</output_dir><port>" + std::to_string(port) +
                                "</port><stats_file>stats.prom</stats_file>"
                                "<stats_interval>3600</stats_interval></settings>\n<maps>" +
                                maps + "</maps>\n");
    }
    std::map<std::string, std::string> stats(ServerProcess& server) {
        kill(server.pid(), SIGUSR1);
        platform::sleepMs(50);
        return testutil::promSamples(testutil::readFile(dir.file("stats.prom")));
    }
    // SIGHUP, then waits until the statistics count `applied` and `failed` reloads, and
    // `restart` that hold a change only a restart makes.
    bool reload(ServerProcess& server, int applied, int failed, int restart = 0) {
        kill(server.pid(), SIGHUP);
        return testutil::eventually(
            [&] {
                std::map<std::string, std::string> s = stats(server);
                return s["brindleaf_reloads_total"] == std::to_string(applied) &&
                       s["brindleaf_reloads_failed_total"] == std::to_string(failed) &&
                       s["brindleaf_reloads_restart_needed_total"] == std::to_string(restart);
            },
            10000, 20);
    }
    // The texts of the lines of a directory, each with its sender: "127.0.0.2;a1".
    std::vector<std::string> lines(const std::string& directory) {
        return testutil::storedTexts(logs() + "/" + directory);
    }
};

TEST_F(Reload, GroupsChangeAtOnceThePortIsKeptAndABrokenFileChangesNothing) {
    const unsigned short port = testutil::pickUdpPort(0);
    const std::string routers = "<group name=\"routers\"><ip>127.0.0.2</ip></group>";
    writeConfig(port, routers);
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    testutil::UdpSender a("127.0.0.2", port), b("127.0.0.3", port);
    const auto sendBoth = [&](const std::string& step) {
        ASSERT_TRUE(a.send("a " + step));
        ASSERT_TRUE(b.send("b " + step));
        ASSERT_TRUE(server.waitQueueEmpty(port));
    };
    sendBoth("at the start");
    EXPECT_EQ(stats(server).count("brindleaf_reloads_total"), 0u) << "shown once there was one";

    // A group added: b's next lines go to it.
    writeConfig(port, routers + "<group name=\"core\"><ip>127.0.0.3</ip></group>");
    ASSERT_TRUE(reload(server, 1, 0)) << server.err();
    sendBoth("after core was added");
    // A sender moved: a's next lines go to core, what routers held of it is written there.
    writeConfig(port, "<group name=\"core\"><ip>127.0.0.2</ip><ip>127.0.0.3</ip></group>");
    ASSERT_TRUE(reload(server, 2, 0)) << server.err();
    sendBoth("after a moved");
    // The port needs a restart: reported, and the server stays on its port; the groups of the
    // file are taken all the same, but the reading is not counted as applied.
    writeConfig(static_cast<unsigned short>(port + 1),
                "<group name=\"core\"><ip>127.0.0.2</ip><ip>127.0.0.3</ip></group>");
    ASSERT_TRUE(reload(server, 2, 0, 1)) << server.err();
    sendBoth("after the port changed");
    // A broken file: nothing changes.
    testutil::writeFile(dir.file("config.xml"), "<settings><port>1</port>\n<maps><group");
    ASSERT_TRUE(reload(server, 2, 1, 1)) << server.err();
    sendBoth("after the broken file");
    // The statistics file moves at once (the interval from the file, written at once).
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><output_dir>logs</output_dir><port>" + std::to_string(port) +
                            "</port><stats_file>moved.prom</stats_file></settings><maps><group "
                            "name=\"core\"><ip>127.0.0.2</ip><ip>127.0.0.3</ip></group></maps>");
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(testutil::eventually(
        [&] {
            return testutil::promSamples(testutil::readFile(
                       dir.file("moved.prom")))["brindleaf_reloads_total"] == "3";
        },
        10000, 20));
    EXPECT_EQ(server.stop(SIGTERM), 0);

    EXPECT_EQ(lines("routers"), (std::vector<std::string>{"127.0.0.2;a at the start",
                                                          "127.0.0.2;a after core was added"}));
    EXPECT_EQ(lines("127.0.0.3"), (std::vector<std::string>{"127.0.0.3;b at the start"}));
    EXPECT_EQ(lines("core"),
              (std::vector<std::string>{
                  "127.0.0.3;b after core was added", "127.0.0.2;a after a moved",
                  "127.0.0.3;b after a moved", "127.0.0.2;a after the port changed",
                  "127.0.0.3;b after the port changed", "127.0.0.2;a after the broken file",
                  "127.0.0.3;b after the broken file"}));
    const std::string err = server.err();
    EXPECT_NE(err.find("brindleaf: reload: port " + std::to_string(port + 1) +
                       " needs a restart; still " + std::to_string(port) + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; the configuration stays as it was\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// Hundreds of SIGHUPs a second while four senders send: a few reloads, and each sender's lines
// once each, in order.
TEST_F(Reload, ABurstOfSighupsUnderLoadIsCoalescedAndLosesNothing) {
    const unsigned short port = testutil::pickUdpPort(1);
    writeConfig(port, "<group name=\"pair\"><ip>127.0.0.2</ip><ip>127.0.0.3</ip></group>");
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    SteadyLoad load(port, 4, 8000);
    load.start();
    const int64_t begin = platform::monotonicMs();
    int sent = 0;
    while (platform::monotonicMs() - begin < 2000) {
        kill(server.pid(), SIGHUP);
        ++sent;
        platform::sleepMs(3);
    }
    load.stop();
    ASSERT_TRUE(server.waitQueueEmpty(port));
    const std::map<std::string, std::string> s = stats(server);
    const int reloads = std::stoi(s.at("brindleaf_reloads_total"));
    EXPECT_GE(reloads, 2);
    EXPECT_LE(reloads, 8) << "of " << sent << " SIGHUPs in 2 s";
    EXPECT_EQ(s.at("brindleaf_reloads_failed_total"), "0");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(server.err(), "");
    // Two senders share a directory: each one's lines in it, in order, once.
    const std::string pair = testutil::readSenderLog(logs() + "/pair");
    std::string first, second;
    for (const std::string& line : testutil::splitCrLf(pair))
        (line.find(";127.0.0.2;") != std::string::npos ? first : second) += line + "\r\n";
    for (unsigned i = 0; i < 4; ++i) {
        const std::string bytes =
            i == 0   ? first
            : i == 1 ? second
                     : testutil::readSenderLog(logs() + "/" + SteadyLoad::address(i));
        const testutil::LoadTally tally = testutil::tallyLoad(bytes, i, load.sent(i));
        EXPECT_TRUE(tally.perfect()) << SteadyLoad::address(i) << ": " << tally.describe();
    }
}

}  // namespace
