// The journal's promise on the real binary, where it meets what lies outside the process: a
// second server started on the same output directory, a reboot that gives the disk another
// device number, and a stop while the syncer waits out a long interval.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/server.h"

namespace {

using testutil::ServerProcess;
using testutil::UdpSender;

class JournalSystem : public testutil::TempDirTest {
  protected:
    void SetUp() override { port_ = testutil::pickUdpPort(0); }
    std::string logs() const { return dir.file("logs"); }
    std::vector<std::string> args(unsigned short port) const {
        return {"-p", std::to_string(port), "-od", outputDir_.empty() ? logs() : outputDir_};
    }
    // Sends `count` numbered texts from 127.0.0.2 and waits until the server has read them.
    void send(ServerProcess& server, unsigned short port, const std::string& tag, int count) {
        UdpSender sender("127.0.0.2", port);
        for (int i = 0; i < count; ++i) {
            const std::string text = tag + " " + std::to_string(i);
            ASSERT_TRUE(sender.send(text));
            sent_.push_back(text);
            if (i % 200 == 199) {
                ASSERT_TRUE(server.waitQueueEmpty(port));
            }
        }
        ASSERT_TRUE(server.waitQueueEmpty(port));
    }
    // Waits until a segment of the journal in `output` holds `text`. The queue emptied is not
    // yet the batch recorded: a SIGKILL in between takes the datagrams of that one read (up to
    // 64) with the process.
    bool recorded(const std::string& output, const std::string& text) const {
        const std::string journal = output + "/.journal/";
        return testutil::eventually(
            [&] {
                for (const std::string& name : testutil::listNames(journal)) {
                    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".seg") == 0 &&
                        testutil::readFile(journal + name).find(text) != std::string::npos)
                        return true;
                }
                return false;
            },
            10000);
    }
    ::testing::AssertionResult allOnDiskOnce(const std::string& output) const {
        return testutil::holdsLogLines(testutil::readSenderLog(output + "/127.0.0.2"), "127.0.0.2",
                                       testutil::expectedStoredTexts(sent_),
                                       testutil::stampsBetween(begin_, time(nullptr)));
    }

    unsigned short port_ = 0;
    std::string outputDir_;
    time_t begin_ = time(nullptr);
    std::vector<std::string> sent_;
};

// A second start on a directory whose server runs (a unit started twice, a copy run by hand)
// touches nothing there and says who holds it; the first server's journal stays its own,
// whether it then stops in order or is killed. --check-config needs no lock.
TEST_F(JournalSystem, ASecondStartOnTheSameDirectoryTouchesNothing) {
    const struct {
        const char* name;
        int signal;  // how the first server ends
    } cases[] = {{"first stops in order", SIGTERM}, {"first is killed", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        sent_.clear();
        {
            ServerProcess first(args(port_), dir.path());
            ASSERT_TRUE(first.waitListening(port_)) << first.err();
            send(first, port_, "before", 100);
            const std::vector<std::string> journalBefore =
                testutil::listNames(logs() + "/.journal");

            const unsigned short otherPort = testutil::pickUdpPort(1);
            ServerProcess second(args(otherPort), dir.path());
            EXPECT_EQ(second.wait(10000), 1);
            EXPECT_EQ(second.err(), "brindleaf: the output directory " + logs() +
                                        " is in use by another server (PID " +
                                        std::to_string(first.pid()) + "); not started\n");
            EXPECT_EQ(testutil::listNames(logs() + "/.journal"), journalBefore);

            testutil::writeFile(dir.file("check.xml"), "<settings/>");
            const testutil::RunResult check = testutil::runCommand(
                "'" + testutil::binaryPath() + "' --check-config check.xml", dir.path());
            EXPECT_EQ(check.status, 0) << check.err;

            send(first, port_, "after", 100);
            ASSERT_TRUE(recorded(logs(), "after 99"));
            const int status = first.stop(c.signal);
            EXPECT_EQ(status, c.signal == SIGKILL ? 128 + SIGKILL : 0) << first.err();
        }
        if (c.signal == SIGKILL) {
            ServerProcess next(args(port_), dir.path());
            ASSERT_TRUE(next.waitListening(port_)) << next.err();
            EXPECT_EQ(next.stop(SIGTERM), 0);
            EXPECT_EQ(next.err(), "");
        }
        EXPECT_TRUE(allOnDiskOnce(logs()));
    }
}

// The output directory moved away under a running server and another made in its place. The
// server notices: it writes in the new one and holds it, so a second server is refused there;
// or, when a second server took it first, the first ends at once and leaves the second's
// journal whole, so a kill of the second loses nothing. (The first is stopped with SIGSTOP
// while the second starts, so that it cannot notice before.)
TEST_F(JournalSystem, AReplacedOutputDirectoryIsNoticedAndNeverShared) {
    const std::string moved = dir.file("logs.old");
    const std::string replaced = "brindleaf: the output directory " + logs() +
                                 " was replaced by another directory while the server ran";
    const unsigned short otherPort = testutil::pickUdpPort(1);
    {
        ServerProcess first(args(port_), dir.path());
        ASSERT_TRUE(first.waitListening(port_)) << first.err();
        send(first, port_, "before", 20);
        // The sender's directory made first: the queue emptied by the receiver is not yet the
        // line dispatched, and a directory made in the moment between the rename and the
        // mkdir below would fail (and be said) before the server notices anything.
        ASSERT_TRUE(testutil::eventually(
            [&] { return testutil::fileExists(logs() + "/127.0.0.2"); }, 5000));
        ASSERT_EQ(rename(logs().c_str(), moved.c_str()), 0);
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
        ASSERT_TRUE(testutil::eventually(
            [&] { return first.err().find(replaced) != std::string::npos; }, 5000))
            << first.err();
        ServerProcess second(args(otherPort), dir.path());
        EXPECT_EQ(second.wait(10000), 1);
        EXPECT_EQ(second.err(), "brindleaf: the output directory " + logs() +
                                    " is in use by another server (PID " +
                                    std::to_string(first.pid()) + "); not started\n");
        send(first, port_, "after", 20);
        EXPECT_EQ(first.stop(SIGTERM), 0);
        EXPECT_EQ(first.err(), replaced +
                                   "; it writes in the new one from now on and holds it against "
                                   "a second server\n");
    }
    EXPECT_NE(testutil::readSenderLog(logs() + "/127.0.0.2").find("after 19"), std::string::npos);
    EXPECT_FALSE(testutil::fileExists(logs() + "/.journal"));

    testutil::removeTree(logs());
    testutil::removeTree(moved);
    sent_.clear();
    ServerProcess first(args(port_), dir.path());
    ASSERT_TRUE(first.waitListening(port_)) << first.err();
    send(first, port_, "first", 20);
    ASSERT_TRUE(
        testutil::eventually([&] { return testutil::fileExists(logs() + "/127.0.0.2"); }, 5000));
    kill(first.pid(), SIGSTOP);
    ASSERT_EQ(rename(logs().c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
    {
        ServerProcess second(args(otherPort), dir.path());
        ASSERT_TRUE(second.waitListening(otherPort)) << second.err();
        kill(first.pid(), SIGCONT);
        EXPECT_TRUE(testutil::eventually([&] { return !first.running(); }, 5000));
        EXPECT_EQ(first.stop(SIGTERM), 1);
        EXPECT_EQ(first.err(), replaced + ", which another server (PID " +
                                   std::to_string(second.pid()) +
                                   ") uses; this one ends at once, what it has not written stays "
                                   "in its journal in the directory moved away\n");
        sent_.clear();
        send(second, otherPort, "second", 50);
        ASSERT_TRUE(recorded(logs(), "second 49"));
        EXPECT_EQ(second.stop(SIGKILL), 128 + SIGKILL);
    }
    ServerProcess third(args(otherPort), dir.path());
    ASSERT_TRUE(third.waitListening(otherPort)) << third.err();
    EXPECT_EQ(third.stop(SIGTERM), 0);
    EXPECT_TRUE(allOnDiskOnce(logs()));
}

// A reboot may give the disk another device number (disk order, LVM, USB, a VM's disks). The
// journal synced with journal_sync_ms is the server's own all the same: every line it holds
// is in the files after the start, and nothing is set aside.
TEST_F(JournalSystem, ASyncedJournalOutlivesAReboot) {
    testutil::LoopDisk disk(dir.file("disk.img"), dir.file("mnt"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    outputDir_ = disk.path() + "/logs";
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><journal_sync_ms>50</journal_sync_ms></settings>");
    {
        ServerProcess server(args(port_), dir.path());
        ASSERT_TRUE(server.waitListening(port_)) << server.err();
        send(server, port_, "synced", 300);
        // Past a few sync intervals: the lines are in the journal on the disk.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    }
    const unsigned long long before = disk.deviceNumber();
    ASSERT_TRUE(disk.remountFromAnotherDevice()) << disk.why();
    ASSERT_NE(disk.deviceNumber(), before) << "the same device number: nothing is shown";
    {
        ServerProcess server(args(port_), dir.path());
        ASSERT_TRUE(server.waitListening(port_)) << server.err();
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_EQ(server.err(), "");
    }
    EXPECT_TRUE(allOnDiskOnce(outputDir_));
    EXPECT_FALSE(testutil::fileExists(outputDir_ + "/.journal")) << "nothing kept aside";
}

// The syncer waits on an event: the stop ends it at once, whatever the interval.
TEST_F(JournalSystem, TheStopDoesNotWaitForTheSyncer) {
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><journal_sync_ms>3600000</journal_sync_ms></settings>");
    ServerProcess server(args(port_), dir.path());
    ASSERT_TRUE(server.waitListening(port_)) << server.err();
    send(server, port_, "line", 10);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGTERM, 10000), 0) << server.err();
    EXPECT_FALSE(server.killedAfterTimeout());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_TRUE(allOnDiskOnce(logs()));
}

}  // namespace
