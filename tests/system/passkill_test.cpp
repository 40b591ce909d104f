// The real binary killed with SIGKILL inside the write pass of a backlog while a sender goes on
// sending, then started on a later day. Four senders' lines wait a second (their directories
// cannot be made: a file lies where each belongs), then the file goes, the clock moves on a
// minute or two days, and the passes that fall due cut each backlog into several files; the
// kill comes a random moment after the first of them begins. Afterwards every message is in
// its files once, in order, in the series of its day (or of the later day a pass of the killed
// run had carried it into), and the day the replay wrote is archived. The exact moments of the
// kill are in tests/flow/KilledPass_test.cpp; this is the whole server, its threads and clock.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "files/LogFormat.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/load.h"
#include "kit/logs.h"
#include "kit/scoped.h"
#include "kit/server.h"

namespace {

using testutil::FakeClockFile;
using testutil::ServerProcess;
using testutil::SteadyLoad;

constexpr unsigned kBacklogSenders = 4;         // 127.0.0.2 to 127.0.0.5
constexpr unsigned kGoingOn = kBacklogSenders;  // the sender that goes on: 127.0.0.6
constexpr size_t kTextBytes = 200;
// A second of 60,000 messages a second: about 3.4 MB for each backlog sender, some seven
// files of the cut size (500 KiB). A quarter of it under the sanitizers, whose server is
// several times slower, with a quarter of the cut size.
#ifdef BRINDLEAF_SANITIZED
constexpr double kRate = 15000;
constexpr const char* kCutKiB = "125";
#else
constexpr double kRate = 60000;
constexpr const char* kCutKiB = "500";
#endif
constexpr int kBacklogMs = 1000;

std::string dayOf(time_t t) {
    return logformat::formatDate(platform::localTime(t));
}

class PassKill : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        if (!FakeClockFile::available()) GTEST_SKIP() << "libfaketime missing";
        port_ = testutil::pickUdpPort(0);
        clock_.reset(new FakeClockFile(dir.file("clock")));
    }
    std::string logs() const { return dir.file("logs"); }
    std::string directoryOf(unsigned s) const {
        return logs() + "/" + SteadyLoad::address(s) + "/";
    }
    std::unique_ptr<ServerProcess> start() {
        testutil::ScopedEnv env;
        clock_->preload(env);
        std::unique_ptr<ServerProcess> server(new ServerProcess(
            {"-p", std::to_string(port_), "-od", logs(), "-fs", kCutKiB}, dir.path()));
        EXPECT_TRUE(server->waitListening(port_, 60000)) << server->err();
        return server;
    }
    void drain(ServerProcess& server) {
        ASSERT_TRUE(server.waitQueueEmpty(port_, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Stdout from byte `from` on holds the trace line of a pass over a backlog.
    static bool backlogPassBegun(const std::string& out, size_t from) {
        for (unsigned s = 0; s < kBacklogSenders; ++s) {
            const std::string mark = "/" + SteadyLoad::address(s) + "/log";
            for (size_t at = out.find(mark, from); at != std::string::npos;
                 at = out.find(mark, at + 1)) {
                const size_t gap = out.find("  ", at);
                if (gap != std::string::npos && std::strtoull(&out[gap + 2], nullptr, 10) >
                                                    std::strtoull(kCutKiB, nullptr, 10) * 1024)
                    return true;
            }
        }
        return false;
    }

    unsigned short port_ = 0;
    std::unique_ptr<FakeClockFile> clock_;
};

// Each line of the directory lies in files of the day of its stamp or of `laterDay`; the files
// of days before `today` are archived.
::testing::AssertionResult daysHold(const std::string& directory, const std::string& laterDay,
                                    const std::string& today) {
    for (const std::string& name : testutil::senderLogFiles(directory)) {
        const std::string date = name.substr(3, 8);
        const bool archived = name.compare(name.size() - 3, 3, ".gz") == 0;
        if (date != today && !archived)
            return ::testing::AssertionFailure() << name << " of a past day is not archived";
        const std::vector<std::string> lines =
            testutil::splitCrLf(archived ? testutil::gunzipFile(directory + name)
                                         : testutil::readFile(directory + name));
        // A file's first line may be the rest of one the file before ended with.
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            const std::string day = l.substr(0, 2) + l.substr(3, 2) + l.substr(6, 4);
            if (day != date && date != laterDay)
                return ::testing::AssertionFailure()
                       << name << " holds \"" << l.substr(0, 80) << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(PassKill, ABacklogsPassKilledThenAStartOnALaterDay) {
    const time_t day0 = testutil::localTimeOf(2026, 12, 11, 22, 0, 0);
    const struct {
        const char* name;
        long passAfter;  // seconds after day0
        long startAfter;
    } cases[] = {
        {"the pass a minute on, the start the next day", 61, 86400},
        {"the clock two days on before the pass and the start", 2 * 86400, 2 * 86400},
    };
    std::mt19937 random(20261211);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::removeTree(logs());
        ASSERT_FALSE(platform::makeDirectories(logs() + "/"));
        for (unsigned s = 0; s < kBacklogSenders; ++s)
            testutil::writeFile(logs() + "/" + SteadyLoad::address(s), "in the way");
        clock_->setNow(day0);
        std::unique_ptr<ServerProcess> server = start();
        SteadyLoad backlog(port_, kBacklogSenders, kRate, kTextBytes);
        // The sender that goes on throughout, at a tenth of the rate, from 127.0.0.6.
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> goingOnSent{0};
        std::thread goingOn([&] {
            testutil::UdpSender out(SteadyLoad::address(kGoingOn), port_);
            for (uint64_t n = 0; !stop.load(); ++n) {
                while (!stop.load() && !out.send(testutil::loadText(kGoingOn, n, kTextBytes)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                goingOnSent.store(n + 1);
                if (n % 6 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        backlog.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(kBacklogMs));
        backlog.stop();
        drain(*server);
        for (unsigned s = 0; s < kBacklogSenders; ++s)
            ASSERT_EQ(unlink((logs() + "/" + SteadyLoad::address(s)).c_str()), 0);
        const size_t traced = server->out().size();
        clock_->setOffset(clock_->offset() + c.passAfter);
        ASSERT_TRUE(
            testutil::eventually([&] { return backlogPassBegun(server->out(), traced); }, 30000, 1))
            << server->out().substr(traced, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
        EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
        server.reset();

        clock_->setOffset(clock_->offset() + c.startAfter - c.passAfter);
        const time_t startedAt = clock_->now();
        server = start();
        backlog.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        backlog.stop();
        stop.store(true);
        goingOn.join();
        drain(*server);
        EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();

        const std::string passDay = dayOf(day0 + c.passAfter);
        const std::string laterDay = passDay != dayOf(day0) ? passDay : "";
        for (unsigned s = 0; s < kBacklogSenders; ++s) {
            const testutil::LoadTally tally =
                testutil::tallyLoad(testutil::readSenderLog(directoryOf(s)), s, backlog.sent(s));
            EXPECT_TRUE(tally.perfect()) << SteadyLoad::address(s) << ": " << tally.describe();
            EXPECT_TRUE(daysHold(directoryOf(s), laterDay, dayOf(startedAt)))
                << SteadyLoad::address(s);
        }
        // What the last sender sent about the kill may not have been read: none of it twice,
        // out of order or torn.
        const testutil::LoadTally tally = testutil::tallyLoad(
            testutil::readSenderLog(directoryOf(kGoingOn)), kGoingOn, goingOnSent.load());
        EXPECT_EQ(tally.duplicated + tally.outOfOrder + tally.foreign, 0u) << tally.describe();
        if (HasFailure()) {
            dir.keep();
            std::fprintf(stderr, "kept %s\n", dir.path().c_str());
            return;
        }
    }
}

}  // namespace
