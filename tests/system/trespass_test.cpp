// The real binary, run as root, against what a local user who may write in the output
// directory, an operator's slip and a stalled log reader can do to the files the server makes
// beside the log series, to its standard streams, to config.xml and to retention. The output
// directory is handed to an unprivileged user (setpriv --reuid=65534), who plants links and
// FIFOs. In every case the lines reach their files and the server stops at SIGTERM. Senders
// are bound to 127.0.0.x and send to 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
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

using testutil::eventually;
using testutil::FakeClockFile;
using testutil::ServerProcess;
using testutil::UdpSender;

namespace {

using testutil::asNobody;
using testutil::kNobody;
using testutil::occurrences;

class Trespass : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        if (!FakeClockFile::available()) GTEST_SKIP() << "libfaketime missing";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
        if (geteuid() != 0) GTEST_SKIP() << "runs as root";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        testutil::writeFile(secret(), kSecret);
        ASSERT_EQ(chmod(secret().c_str(), 0600), 0);
    }

    std::string logs() const { return dir.file("logs"); }
    std::string secret() const { return dir.file("secret"); }
    static constexpr const char* kSecret = "root's own bytes\n";

    // A fresh output directory, the unprivileged user's.
    void freshLogs() {
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0755), 0);
        ASSERT_EQ(chown(logs().c_str(), kNobody, kNobody), 0);
    }
    void config(const std::string& settings) {
        testutil::writeFile(dir.file("config.xml"), "<settings>" + settings + "</settings>\n");
    }
    std::unique_ptr<ServerProcess> start(const FakeClockFile& clock, unsigned short port,
                                         int stdoutFd = -1, int stderrFd = -1) {
        testutil::ScopedEnv env;
        clock.preload(env);
        std::unique_ptr<ServerProcess> server(
            new ServerProcess({"-o", "-p", std::to_string(port), "-od", logs()}, dir.path(), "", "",
                              0, stdoutFd, stderrFd));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        return server;
    }
    // The lines of a sender's directory, once SIGHUP has had them written.
    size_t linesOf(ServerProcess& server, const std::string& address, size_t expected) {
        eventually(
            [&] {
                kill(server.pid(), SIGHUP);
                return testutil::splitCrLf(testutil::readSenderLog(logs() + "/" + address))
                           .size() >= expected;
            },
            20000, 200);
        return testutil::splitCrLf(testutil::readSenderLog(logs() + "/" + address)).size();
    }
};

const time_t kEvening = testutil::localTimeOf(2026, 12, 11, 23, 59, 30);

// ---- Files of the server's own beside the log series ---------------------------------------

// Each row plants one thing, as the unprivileged user, where the server makes a file of its
// own: the statistics file's temporary, or the list of days to archive. None leads a write
// elsewhere, none holds up the dispatcher (SIGHUP writes every line) or the stop, and the
// statistics file and the archives are made all the same.
TEST_F(Trespass, WhatIsPlantedWhereTheServerMakesItsOwnFilesIsNotFollowedNorWaitedFor) {
    const struct {
        const char* what;
        std::string name;   // in the output directory
        std::string plant;  // the command, as nobody; NAME stands for the path
        std::string err;    // a line on standard error, "" for none
    } rows[] = {
        {"a link to root's file as the statistics file's temporary", ".brindleaf.prom.tmp",
         "ln -s " + secret() + " NAME", ""},
        {"a FIFO nobody reads as the statistics file's temporary", ".brindleaf.prom.tmp",
         "mkfifo NAME", ""},
        {"a link to root's file as .archiving", ".archiving", "ln -s " + secret() + " NAME",
         "cannot read " + logs() + "/.archiving: Too many levels of symbolic links"},
        {"a FIFO as .archiving", ".archiving", "mkfifo NAME",
         "cannot read " + logs() + "/.archiving: No such device or address"},
    };
    const unsigned short port = testutil::pickUdpPort(0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        freshLogs();
        const std::string planted = logs() + "/" + r.name;
        std::string command = r.plant;
        command.replace(command.find("NAME"), 4, planted);
        ASSERT_TRUE(asNobody(command));
        config("<stats_file>" + logs() + "/brindleaf.prom</stats_file>");
        FakeClockFile clock(dir.file("clock"));
        clock.setNow(kEvening);
        auto server = start(clock, port);
        UdpSender sender("127.0.0.2", port);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send("evening " + std::to_string(i)));
        EXPECT_EQ(linesOf(*server, "127.0.0.2", 100), 100u) << "the dispatcher is held up";
        // Past midnight: the day before is handed to the archiver and noted in .archiving.
        clock.setNow(kEvening + 60);
        ASSERT_TRUE(sender.send("morning"));
        EXPECT_TRUE(eventually(
            [&] { return testutil::fileExists(logs() + "/127.0.0.2/log11122026.0.csv.gz"); }));
        kill(server->pid(), SIGUSR1);
        EXPECT_TRUE(eventually([&] {
            return testutil::readFile(logs() + "/brindleaf.prom")
                       .find("brindleaf_datagrams_received_total 101\n") != std::string::npos;
        }));
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(server->stop(SIGTERM, 20000), 0) << server->err();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
        EXPECT_EQ(testutil::readFile(secret()), kSecret);
        struct stat sb;
        ASSERT_EQ(lstat((logs() + "/brindleaf.prom").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(occurrences(server->err(), "brindleaf: "), r.err.empty() ? 0u : 1u)
            << server->err();
        if (!r.err.empty()) {
            EXPECT_EQ(occurrences(server->err(), "brindleaf: " + r.err), 1u) << server->err();
        }
        EXPECT_FALSE(testutil::fileExists(logs() + "/.archiving"));
    }
}

// stats_file naming a device (as /dev/null would be, by a slip): the device stays, nothing is
// written there, one line says so, and --check-config reports it.
TEST_F(Trespass, AStatisticsFileNamingADeviceIsLeftAlone) {
    freshLogs();
    const std::string device = dir.file("null");
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    config("<stats_file>" + device + "</stats_file><stats_interval>1</stats_interval>");
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kEvening - 3600);
    const unsigned short port = testutil::pickUdpPort(1);
    auto server = start(clock, port);
    UdpSender sender("127.0.0.2", port);
    ASSERT_TRUE(sender.send("one"));
    EXPECT_EQ(linesOf(*server, "127.0.0.2", 1), 1u);
    kill(server->pid(), SIGUSR1);
    platform::sleepMs(1500);  // a write at the interval too
    EXPECT_EQ(server->stop(), 0) << server->err();
    const std::string line = "brindleaf: the statistics file " + device +
                             " is not a regular file: nothing is written "
                             "there\n";
    EXPECT_EQ(occurrences(server->err(), line), 1u) << server->err();
    struct stat sb;
    ASSERT_EQ(lstat(device.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    EXPECT_EQ(sb.st_rdev, makedev(1, 3));
    EXPECT_FALSE(testutil::fileExists(dir.file(".null.tmp")));

    const testutil::RunResult check =
        testutil::runCommand(testutil::binaryPath() + " --check-config " + dir.file("config.xml"));
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "brindleaf: " + dir.file("config.xml") + ": stats_file " + device +
                             " is not a regular file: nothing would be written there\n");
}

// ---- Standard output and error on one reader that stalls -----------------------------------

// -o with both streams on one pipe, or one stream socket (a service manager's log stream),
// that nobody reads: the echo fills it, the notes on standard error find no room, and still
// every line reaches its file at SIGHUP and the server stops at SIGTERM.
TEST_F(Trespass, StandardOutputAndErrorOnOneStalledReaderHoldNothingUp) {
    const unsigned short port = testutil::pickUdpPort(2);
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "one stream socket" : "one pipe");
        freshLogs();
        config("");
        int fds[2];
        if (socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        }
        FakeClockFile clock(dir.file("clock"));
        clock.setNow(kEvening - 3600);
        auto server = start(clock, port, fds[1], fds[1]);
        close(fds[1]);
        UdpSender sender("127.0.0.2", port);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_TRUE(sender.send("line " + std::to_string(i) + " " + std::string(100, 'x')));
            if (i % 500 == 499) {
                ASSERT_TRUE(server->waitQueueAtMost(port, 64 * 1024, 20000));
            }
        }
        EXPECT_EQ(linesOf(*server, "127.0.0.2", 3000), 3000u);
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(server->stop(SIGTERM, 20000), 0);
        EXPECT_FALSE(server->killedAfterTimeout());
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
        close(fds[0]);
    }
}

// ---- config.xml -----------------------------------------------------------------------------

// Text the parser would read otherwise than written: reported with its position at the start
// and by --check-config (exit status 1); the value holding it is passed over.
TEST_F(Trespass, ConfigTextTheParserWouldChangeIsReportedWithItsPosition) {
    const struct {
        const char* what;
        std::string settings;
        std::string report;  // after "FILE: "
    } rows[] = {
        {"an unescaped &", "<output_dir>R&D</output_dir>",
         "row 1, column 24: \"&\" begins no reference (write it as &amp;); the text holding it "
         "is passed over"},
        {"an unknown entity", "<stats_file>a&nbsp;b</stats_file>",
         "row 1, column 24: \"&nbsp;\" is no entity of XML; the text holding it is passed over"},
        {"a NUL by reference", "<output_dir>/srv&#0;/x</output_dir>",
         "row 1, column 27: \"&#0;\" is no character XML allows; the text holding it is passed "
         "over"},
    };
    const unsigned short port = testutil::pickUdpPort(3);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        freshLogs();
        config(r.settings);
        const testutil::RunResult check = testutil::runCommand(
            testutil::binaryPath() + " --check-config " + dir.file("config.xml"));
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, "brindleaf: " + dir.file("config.xml") + ": " + r.report + "\n");
        FakeClockFile clock(dir.file("clock"));
        clock.setNow(kEvening - 3600);
        auto server = start(clock, port);
        UdpSender sender("127.0.0.2", port);
        ASSERT_TRUE(sender.send("one"));
        EXPECT_EQ(linesOf(*server, "127.0.0.2", 1), 1u);
        EXPECT_EQ(server->stop(), 0);
        // The SIGHUP that wrote the line read config.xml again: the same problem, and the
        // configuration in force stays.
        EXPECT_EQ(server->err(), "brindleaf: config.xml: " + r.report +
                                     "\nbrindleaf: reload: config.xml: " + r.report +
                                     "; the configuration stays as it was\n");
        EXPECT_FALSE(testutil::fileExists(dir.file("RD")));
        EXPECT_FALSE(testutil::fileExists(dir.file("a")));
    }
}

// ---- Retention under a clock it cannot trust -------------------------------------------------

// Files of days 1, 10, 29, 31, 45 and 100 days back (each last written on its day), keep_days
// 30. With the clock right the start-up pass removes the three older than 30 days; with the
// clock a year ahead (a machine whose clock is wrong at boot) it removes nothing and says so.
TEST_F(Trespass, RetentionAtTheStartRemovesNothingOnAClockAYearAhead) {
    struct timex tx {};
    const int state = adjtimex(&tx);
    if (state >= 0 && state != TIME_ERROR && !(tx.status & STA_UNSYNC))
        GTEST_SKIP() << "this machine's clock is synchronized: the server would trust any clock";
    const std::vector<int> ages = {1, 10, 29, 31, 45, 100};
    const struct {
        const char* what;
        long ahead;
        std::set<int> kept;
        std::string err, out;
    } rows[] = {
        {"the clock right",
         0,
         {1, 10, 29},
         "",
         "removed 3 files older than 30 days from " + logs() + "/127.0.0.9/\n"},
        {"the clock a year ahead",
         365L * 86400,
         {1, 10, 29, 31, 45, 100},
         "brindleaf: retention removes nothing for now: the clock (",
         ""},
    };
    const unsigned short port = testutil::pickUdpPort(4);
    const time_t now = time(nullptr);
    auto nameOf = [](time_t t) {
        char name[32];
        const struct tm local = platform::localTime(t);
        std::strftime(name, sizeof name, "log%d%m%Y.0.csv.gz", &local);
        return std::string(name);
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        freshLogs();
        const std::string d = logs() + "/127.0.0.9/";
        ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
        for (int age : ages) {
            const time_t t = now - age * 86400L;
            testutil::writeFile(d + nameOf(t), "old");
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (d + nameOf(t)).c_str(), times, 0), 0);
        }
        config("<keep_days>30</keep_days>");
        FakeClockFile clock(dir.file("clock"));
        clock.setOffset(r.ahead);
        auto server = start(clock, port);
        std::set<int> kept;
        auto keptNow = [&] {
            kept.clear();
            for (int age : ages)
                if (testutil::fileExists(d + nameOf(now - age * 86400L))) kept.insert(age);
            return kept;
        };
        EXPECT_TRUE(eventually([&] {
            return keptNow() == r.kept &&
                   (r.err.empty() || server->err().find(r.err) != std::string::npos);
        }));
        platform::sleepMs(300);
        EXPECT_EQ(server->stop(), 0) << server->err();
        EXPECT_EQ(keptNow(), r.kept);
        if (r.err.empty()) {
            EXPECT_EQ(server->err(), "");
            EXPECT_NE(server->out().find(r.out), std::string::npos) << server->out();
        } else {
            EXPECT_EQ(server->err().find(r.err), 0u) << server->err();
            EXPECT_EQ(occurrences(server->err(), "\n"), 1u) << server->err();
        }
    }
}

// ---- The stop under a flood over TCP --------------------------------------------------------

// Four connections flood 2-byte frames ("x\n") and go on while the server stops. The stop's
// drain keeps to reception's bounds: the server's peak RSS grows by far less than the kernel's
// buffers would make in messages (hundreds of MiB, unbounded), and it ends within seconds.
TEST_F(Trespass, TheStopUnderATcpFloodKeepsToTheMemoryBound) {
    freshLogs();
    const unsigned short port = testutil::pickUdpPort(5);
    config("<tcp>true</tcp>");
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kEvening - 3600);
    auto server = start(clock, port);
    ASSERT_TRUE(testutil::waitTcpListening(port));
    std::vector<std::unique_ptr<testutil::TcpClient>> clients;
    for (const char* a : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        clients.emplace_back(new testutil::TcpClient(a, port));
        fcntl(clients.back()->fd(), F_SETFL, O_NONBLOCK);
    }
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (auto& c : clients) {
        const int fd = c->fd();
        floods.emplace_back([fd, &flooding] {
            const std::string chunk = [] {
                std::string x;
                for (int i = 0; i < 32768; ++i) x += "x\n";
                return x;
            }();
            size_t at = 0;
            // Bounded: the stop ends it, or 30 s.
            for (int64_t start = platform::monotonicMs();
                 flooding.load() && platform::monotonicMs() - start < 30000;) {
                const ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    at = (at + static_cast<size_t>(n)) % chunk.size();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return;  // the server closed the connection
                } else {
                    platform::sleepMs(1);
                }
            }
        });
    }
    platform::sleepMs(3000);
    const long before = testutil::vmHwmKb(server->pid());
    kill(server->pid(), SIGTERM);
    long peak = before;
    const auto stopping = std::chrono::steady_clock::now();
    while (server->running() &&
           std::chrono::steady_clock::now() - stopping < std::chrono::seconds(30)) {
        peak = std::max(peak, testutil::vmHwmKb(server->pid()));
        platform::sleepMs(5);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    flooding.store(false);
    for (std::thread& t : floods) t.join();
    std::printf(
        "[ info ] peak RSS %ld kB before the stop, %ld kB at its end; the stop took %.1f s\n",
        before, peak, seconds);
    EXPECT_EQ(server->stop(SIGTERM, 20000), 0) << server->err();
    EXPECT_LT(seconds, 10.0);
#ifndef BRINDLEAF_SANITIZED
    // (A sanitizer's allocator keeps freed memory in quarantine: there the stop is checked alone.)
    EXPECT_LT(peak - before, 128 * 1024) << "the drain grew the server by more than 128 MiB";
#endif
}

}  // namespace
