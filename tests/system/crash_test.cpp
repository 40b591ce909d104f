// The real binary killed with SIGKILL at random moments, twenty times in a row on one output
// directory, and started again each time: while it receives, inside a write pass over a large
// buffer, and at a day roll-over while it archives. Afterwards every message it had read from
// its socket at least 100 ms before each kill is in its files once, in order per sender, with
// the stamp of its reception. The server's clock runs on a calendar of the test's own
// (libfaketime), so the passes and the midnights come when the test wants them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/procfs.h"
#include "kit/scoped.h"
#include "kit/server.h"

namespace {

using testutil::FakeClockFile;
using testutil::ServerProcess;
using testutil::UdpSender;
using Clock = std::chrono::steady_clock;

// The large buffer of the pass and the day's files of the roll-over; smaller under the
// sanitizers, whose server is several times slower.
#ifdef BRINDLEAF_SANITIZED
constexpr size_t kPassBytes = 16u << 20;
constexpr size_t kDayBytes = 8u << 20;
#else
constexpr size_t kPassBytes = 100u << 20;
constexpr size_t kDayBytes = 40u << 20;
#endif
constexpr int kSenders = 4;
constexpr size_t kTextBytes = 240;
// The large buffers are sent in texts near the largest a datagram gives: the same bytes in a
// quarter of the datagrams, whose sending and receiving is most of the test's time.
constexpr size_t kBulkTextBytes = 1000;

// What the test sent, and which of it must be on disk at the end.
class Ledger {
  public:
    // The text of sender s's message n, sent when the server's clock read `t`, `bytes` long.
    static std::string text(int s, uint64_t n, time_t t, size_t bytes = kTextBytes) {
        char head[96];
        std::snprintf(head, sizeof head, "<13>crash s=%d n=%09llu t=%lld ", s,
                      static_cast<unsigned long long>(n), static_cast<long long>(t));
        std::string out = head;
        while (out.size() < bytes) out += static_cast<char>('a' + out.size() % 26);
        return out;
    }
    uint64_t next(int s) const { return next_[s]; }
    void sent(int s) { ++next_[s]; }
    // Everything sent since the last kill was read by the server long enough before what
    // comes next.
    void allRead() {
        for (int s = 0; s < kSenders; ++s) readUpTo(s, next_[s]);
    }
    void readUpTo(int s, uint64_t upTo) {
        must_[s].resize(next_[s], false);
        for (uint64_t n = from_[s]; n < upTo; ++n) must_[s][n] = true;
        from_[s] = std::max(from_[s], upTo);
    }
    // The server is gone: what it had not read by now may be lost.
    void killed() {
        for (int s = 0; s < kSenders; ++s) from_[s] = next_[s];
    }
    bool mustHave(int s, uint64_t n) const { return n < must_[s].size() && must_[s][n]; }
    uint64_t required(int s) const {
        return static_cast<uint64_t>(std::count(must_[s].begin(), must_[s].end(), true));
    }

  private:
    uint64_t next_[kSenders] = {};
    uint64_t from_[kSenders] = {};  // what is read from here on must be on disk
    std::vector<bool> must_[kSenders];
};

std::string address(int s) {
    return "127.0.0." + std::to_string(2 + s);
}

class Crash : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        if (!FakeClockFile::available()) GTEST_SKIP() << "libfaketime missing";
        port_ = testutil::pickUdpPort(0);
        clock_.reset(new FakeClockFile(dir.file("clock")));
        for (int s = 0; s < kSenders; ++s) senders_.emplace_back(new UdpSender(address(s), port_));
    }

    std::string logs() const { return dir.file("logs"); }

    // Starts the server (which first recovers what the last one left) and waits for its port.
    std::unique_ptr<ServerProcess> start(bool waitForPort = true) {
        testutil::ScopedEnv env;
        clock_->preload(env);
        std::unique_ptr<ServerProcess> server(new ServerProcess(
            {"-p", std::to_string(port_), "-od", logs(), "-fs", "512000"}, dir.path()));
        if (waitForPort) {
            EXPECT_TRUE(server->waitListening(port_, 120000)) << server->err();
        }
        return server;
    }

    // Sends sender s's next `count` messages, `bytes` each, keeping the kernel's queue short.
    void send(int s, uint64_t count, size_t bytes = kTextBytes) {
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(senders_[s]->send(Ledger::text(s, ledger_.next(s), clock_->now(), bytes)));
            ledger_.sent(s);
            if (i % 2000 == 1999) {
                ASSERT_TRUE(server_->waitQueueAtMost(port_, 4u << 20, 60000));
            }
        }
    }
    void sendBytes(int s, size_t bytes) { send(s, bytes / kBulkTextBytes, kBulkTextBytes); }
    // Waits until the server has read everything sent, and 150 ms more.
    void drain() {
        ASSERT_TRUE(server_->waitQueueEmpty(port_, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ledger_.allRead();
    }
    void kill() {
        EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
        server_.reset();
        ledger_.killed();
    }
    // Stdout, from byte `from` on, holds a trace line of a pass of at least `bytes` for
    // sender s.
    bool passBegun(int s, size_t bytes, size_t from) {
        const std::string all = server_->out();
        const std::string out = all.size() > from ? all.substr(from) : std::string();
        const std::string mark = "/" + address(s) + "/log";
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
            const size_t gap = out.find("  ", at);
            if (gap != std::string::npos && std::strtoull(&out[gap + 2], nullptr, 10) >= bytes)
                return true;
        }
        return false;
    }

    unsigned short port_ = 0;
    std::unique_ptr<FakeClockFile> clock_;
    std::vector<std::unique_ptr<UdpSender>> senders_;
    std::unique_ptr<ServerProcess> server_;
    Ledger ledger_;
    std::mt19937 random_{20261211};
    int kills_ = 0;

    int randomMs(int below) { return static_cast<int>(random_() % static_cast<unsigned>(below)); }

    // While the senders go on: kill at a random moment; what was read 150 ms before counts.
    void killDuringLoad() {
        server_ = start();
        std::atomic<bool> stop{false};
        std::mutex marks;
        std::vector<std::pair<Clock::time_point, std::vector<uint64_t>>> drained;
        // What the kernel dropped was never read: a drop makes the ledger's marks wrong, and
        // says itself that the socket could not hold a round.
        std::atomic<unsigned long> kernelDrops{0};
        std::thread load([&] {
            while (!stop.load()) {
                for (int s = 0; s < kSenders; ++s) {
                    for (int i = 0; i < 200 && !stop.load(); ++i) {
                        senders_[s]->send(Ledger::text(s, ledger_.next(s), clock_->now()));
                        ledger_.sent(s);
                    }
                }
                // Not through server_, which the main thread stops: the kernel's own table.
                const bool read = testutil::eventually(
                    [&] {
                        const auto rows = testutil::udpSocketsOnPort(port_);
                        if (!rows.empty()) kernelDrops.store(rows[0].drops);
                        return rows.empty() || rows[0].rxQueue == 0;
                    },
                    60000, 1);
                if (!read || testutil::udpSocketsOnPort(port_).empty()) return;
                std::vector<uint64_t> upTo;
                for (int s = 0; s < kSenders; ++s) upTo.push_back(ledger_.next(s));
                std::lock_guard<std::mutex> lock(marks);
                drained.emplace_back(Clock::now(), upTo);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + randomMs(900)));
        const Clock::time_point killedAt = Clock::now();
        EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
        stop.store(true);
        load.join();
        EXPECT_EQ(kernelDrops.load(), 0u) << "datagrams dropped by the kernel, unread";
        server_.reset();
        std::lock_guard<std::mutex> lock(marks);
        for (const auto& mark : drained) {
            if (mark.first + std::chrono::milliseconds(150) > killedAt) break;
            for (int s = 0; s < kSenders; ++s) ledger_.readUpTo(s, mark.second[s]);
        }
        ledger_.killed();
        ++kills_;
    }

    // Whether the journal holds no earlier run's files any more: the start's replay of what
    // the last kill left is written, and the removal of each generation comes after its lines.
    bool replayOver() const {
        size_t runs = 0;
        for (const std::string& name : testutil::listNames(logs() + "/.journal"))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0) ++runs;
        return runs <= 1;
    }

    // A large buffer written by the pass that its clock, moved on a minute, makes due.
    // The replay goes first: messages taken only after it (they wait in the list meanwhile)
    // would start their rotators' minute after the clock was moved, not before.
    void killInsideAPass() {
        server_ = start();
        ASSERT_TRUE(testutil::eventually([&] { return replayOver(); }, 120000));
        sendBytes(0, kPassBytes);
        for (int s = 1; s < kSenders; ++s) send(s, 100);
        drain();
        clock_->setOffset(clock_->offset() + 61);
        const size_t traced = server_->out().size();
        send(1, 1);  // the next message runs the due passes first
        ASSERT_TRUE(
            testutil::eventually([&] { return passBegun(0, kPassBytes / 2, traced); }, 60000))
            << server_->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(randomMs(150)));
        kill();
        ++kills_;
    }

    // The last minute of a day with a day's files written, then the first entries of the next
    // day: each rotator rolls over and archives yesterday; the kill falls in the archiving.
    void killAtARollOver(time_t midnight) {
        clock_->setNow(midnight - 20);
        server_ = start();
        sendBytes(0, kDayBytes);
        for (int s = 1; s < kSenders; ++s) send(s, 200);
        drain();
        const size_t traced = server_->out().size();
        ::kill(server_->pid(), SIGHUP);  // every buffer into yesterday's files now
        ASSERT_TRUE(
            testutil::eventually([&] { return passBegun(0, kDayBytes / 2, traced); }, 60000));
        ASSERT_TRUE(testutil::eventually(
            [&] {
                return testutil::readSenderLog(logs() + "/" + address(0)).size() >= kDayBytes / 2;
            },
            60000));
        clock_->setNow(midnight + 3);
        for (int s = 0; s < kSenders; ++s) send(s, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(randomMs(900)));
        kill();
        ++kills_;
    }
};

// Each sender's lines: numbers rising, every required one there, each stamped with the
// second its message was received in (the clock the test sent it by, give or take one).
::testing::AssertionResult everyLineOnceInOrder(const std::string& bytes, int s,
                                                const Ledger& ledger) {
    const uint64_t required = ledger.required(s);
    std::string rest;
    const std::vector<std::string> lines = testutil::splitCrLf(bytes, &rest);
    if (!rest.empty()) return ::testing::AssertionFailure() << "a cut line at the end";
    const std::string middle = ";" + address(s) + ";<13>crash s=" + std::to_string(s) + " n=";
    long long last = -1;
    uint64_t present = 0;
    std::string gaps;
    for (const std::string& line : lines) {
        if (line.size() < 16 + middle.size() || line.compare(16, middle.size(), middle) != 0)
            return ::testing::AssertionFailure() << "not a line of ours: " << line.substr(0, 80);
        const long long n = std::atoll(line.c_str() + 16 + middle.size());
        const size_t t = line.find(" t=");
        const time_t sentAt = static_cast<time_t>(std::atoll(line.c_str() + t + 3));
        if (n <= last)
            return ::testing::AssertionFailure()
                   << "message " << n << " after " << last << (n == last ? " (twice)" : "");
        if (!testutil::stampsBetween(sentAt - 1, sentAt + 2).count(line.substr(0, 16)))
            return ::testing::AssertionFailure()
                   << "message " << n << " stamped " << line.substr(0, 16) << ", sent at "
                   << testutil::stampOf(sentAt);
        if (ledger.mustHave(s, static_cast<uint64_t>(n))) ++present;
        if (n > last + 1 && ledger.mustHave(s, static_cast<uint64_t>(last + 1)) &&
            gaps.size() < 400)
            gaps += " " + std::to_string(last + 1) + ".." + std::to_string(n - 1);
        last = n;
    }
    if (present != required)
        return ::testing::AssertionFailure() << present << " of the " << required
                                             << " messages read before the kills; missing" << gaps;
    return ::testing::AssertionSuccess();
}

TEST_F(Crash, TwentyKillsLoseNothingTheServerHadRead) {
    const time_t day0 = testutil::localTimeOf(2026, 12, 11, 22, 0, 0);
    clock_->setNow(day0);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("during load, kill " + std::to_string(kills_));
        killDuringLoad();
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("inside a pass, kill " + std::to_string(kills_));
        killInsideAPass();
        if (HasFatalFailure()) return;
        // The next start recovers that buffer: kill it in the middle of that, too.
        SCOPED_TRACE("during recovery, kill " + std::to_string(kills_));
        server_ = start(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(randomMs(300)));
        kill();
        ++kills_;
    }
    for (int day = 1; day <= 4; ++day) {
        SCOPED_TRACE("at a roll-over, kill " + std::to_string(kills_));
        killAtARollOver(testutil::localTimeOf(2026, 12, 11 + day, 0, 0, 0));
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("during load on the last day, kill " + std::to_string(kills_));
        killDuringLoad();
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(kills_, 20);

    // A last run that stops in order.
    server_ = start();
    for (int s = 0; s < kSenders; ++s) send(s, 10);
    drain();
    EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->err();
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_TRUE(
            everyLineOnceInOrder(testutil::readSenderLog(logs() + "/" + address(s)), s, ledger_))
            << address(s);
    }
    if (HasFailure()) {
        dir.keep();
        std::fprintf(stderr, "kept %s\n", dir.path().c_str());
    }
}

}  // namespace
