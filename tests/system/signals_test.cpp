// The signals operators and service managers send, and a standard output that goes away or
// stops reading, on the real binary: none of them loses a line or ends the server but the
// stop signals, which stop it in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/server.h"

namespace {

using testutil::occurrences;

using testutil::ServerProcess;
using testutil::UdpSender;

class Signals : public testutil::TempDirTest {
  protected:
    void SetUp() override { port_ = testutil::pickUdpPort(0); }
    std::string logs() const { return dir.file("logs"); }
    std::string onDisk() const { return testutil::readSenderLog(logs() + "/127.0.0.2"); }
    std::vector<std::string> args(bool echo = false) const {
        std::vector<std::string> a = {"-p", std::to_string(port_), "-od", logs()};
        if (echo) a.insert(a.begin(), "-o");
        return a;
    }
    // Sends `count` numbered texts and waits until the server has read them.
    void send(ServerProcess& server, const std::string& tag, int count) {
        UdpSender sender("127.0.0.2", port_);
        for (int i = 0; i < count; ++i) {
            const std::string text = tag + " " + std::to_string(i);
            ASSERT_TRUE(sender.send(text));
            sent_.push_back(text);
            if (i % 500 == 499) {
                ASSERT_TRUE(server.waitQueueEmpty(port_));
            }
        }
        ASSERT_TRUE(server.waitQueueEmpty(port_));
    }
    ::testing::AssertionResult allOnDisk() const {
        return testutil::holdsLogLines(onDisk(), "127.0.0.2", testutil::expectedStoredTexts(sent_),
                                       testutil::stampsBetween(begin_, time(nullptr)));
    }

    unsigned short port_ = 0;
    time_t begin_ = time(nullptr);
    std::vector<std::string> sent_;
};

TEST_F(Signals, HupWritesEveryBufferNowAndTheServerGoesOn) {
    ServerProcess server(args(), dir.path());
    ASSERT_TRUE(server.waitListening(port_)) << server.err();
    send(server, "before", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(onDisk(), "") << "written before any pass";
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(testutil::eventually([&] { return allOnDisk(); }, 5000)) << allOnDisk();
    EXPECT_TRUE(server.running());
    send(server, "after", 2);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    EXPECT_TRUE(allOnDisk());
    EXPECT_EQ(server.err(), "");
}

TEST_F(Signals, UserSignalsLeaveItRunningAndQuitStopsInOrder) {
    ServerProcess server(args(), dir.path());
    ASSERT_TRUE(server.waitListening(port_)) << server.err();
    for (int sig : {SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(sig);
        ASSERT_EQ(kill(server.pid(), sig), 0);
        send(server, "after signal " + std::to_string(sig), 2);
        EXPECT_TRUE(server.running());
    }
    EXPECT_EQ(onDisk(), "") << "these signals write nothing";
    EXPECT_EQ(server.stop(SIGQUIT), 0) << server.err();
    EXPECT_TRUE(allOnDisk());
    EXPECT_EQ(server.err(), "");
}

// With -o the echo goes to a pipe whose reader is gone, or never reads: the lines it cannot
// take are dropped (with one note), and the files, the passes and the stop go on as always.
TEST_F(Signals, AStandardOutputThatIsGoneOrAsleepHoldsNothingUp) {
    const struct {
        const char* name;
        bool readerGone;
        const char* note;
    } cases[] = {
        {"reader gone", true, "brindleaf: standard output is gone: echo and trace lines stop\n"},
        {"reader asleep", false,
         "brindleaf: standard output does not keep up: echo and trace lines it cannot take at "
         "once are dropped and counted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        sent_.clear();
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        ServerProcess server(args(true), dir.path(), "", "", 0, pipeFds[1]);
        close(pipeFds[1]);
        if (c.readerGone) close(pipeFds[0]);
        ASSERT_TRUE(server.waitListening(port_)) << server.err();
        // Far more echo than a pipe holds (64 KiB).
        send(server, std::string(c.name) + " " + std::string(100, 'x'), 3000);
        // Read is not yet dispatched (a sanitizer's server is slow): each SIGHUP writes what
        // the dispatcher holds by then.
        EXPECT_TRUE(testutil::eventually(
            [&] {
                kill(server.pid(), SIGHUP);
                return bool(allOnDisk());
            },
            20000, 200))
            << allOnDisk();
        EXPECT_TRUE(server.running());
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(server.stop(SIGTERM, 10000), 0) << server.err();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
        EXPECT_TRUE(allOnDisk());
        const std::string err = server.err();
        EXPECT_EQ(occurrences(err, c.note), 1u) << err;
        if (!c.readerGone) {
            EXPECT_EQ(occurrences(err, " lines of standard output were dropped"), 1u) << err;
            close(pipeFds[0]);
        }
    }
}

}  // namespace
