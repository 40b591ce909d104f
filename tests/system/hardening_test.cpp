// The real binary, run as root, against what an attacker with write access to the log tree
// or a careless operator can do: links and FIFOs planted where log files and archives belong,
// directories that cannot be made or vanish, a disk that fills or turns read-only when a new
// sender appears, a clock moved about, config.xml and command lines that cannot be used. The
// log tree is handed to an unprivileged user (setpriv --reuid=65534), who plants the links
// and FIFOs. In every case the other senders' lines reach their files and the server stops at
// SIGTERM. Senders are bound to 127.0.0.x and send to 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/clock.h"
#include "kit/disk.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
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

// Senders on 127.0.0.x; each text is "<tag> <n> from <address>", so every line is its own.
class Senders {
  public:
    Senders(unsigned short port, const std::vector<std::string>& addresses) {
        for (const std::string& a : addresses) sockets_[a].reset(new UdpSender(a, port));
    }
    // `count` texts from each sender named (every sender when none is).
    void round(const std::string& tag, int count, std::vector<std::string> only = {}) {
        if (only.empty())
            for (const auto& s : sockets_) only.push_back(s.first);
        for (int n = 0; n < count; ++n) {
            for (const std::string& a : only) {
                const std::string text = tag + " " + std::to_string(n) + " from " + a;
                ASSERT_TRUE(sockets_.at(a)->send(text));
                sent_[a].push_back(text);
                ++total_;
            }
        }
    }
    const std::vector<std::string>& sent(const std::string& address) { return sent_[address]; }
    size_t total() const { return total_; }

  private:
    std::map<std::string, std::unique_ptr<UdpSender>> sockets_;
    std::map<std::string, std::vector<std::string>> sent_;
    size_t total_ = 0;
};

class Hardening : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        if (!FakeClockFile::available()) GTEST_SKIP() << "libfaketime missing";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
        if (geteuid() != 0) GTEST_SKIP() << "runs as root";
        // The unprivileged user passes through the test's directory and owns the log tree.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(logs().c_str(), 0755), 0);
        ASSERT_EQ(chown(logs().c_str(), kNobody, kNobody), 0);
        testutil::writeFile(secret(), kSecret);
        ASSERT_EQ(chmod(secret().c_str(), 0600), 0);
    }

    std::string logs() const { return logs_.empty() ? dir.file("logs") : logs_; }
    std::string senderDir(const std::string& address) const { return logs() + "/" + address; }
    // A file of root's outside the tree: no link may lead the server to it.
    std::string secret() const { return dir.file("secret"); }
    static constexpr const char* kSecret = "root's own bytes\n";

    // The directories the server made are root's: the unprivileged user gets them too.
    void handOver(const std::string& path) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }

    std::unique_ptr<ServerProcess> start(const FakeClockFile& clock, unsigned short port,
                                         const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-o", "-p", std::to_string(port), "-od", logs()};
        args.insert(args.end(), more.begin(), more.end());
        testutil::ScopedEnv env;
        clock.preload(env);
        std::unique_ptr<ServerProcess> server(new ServerProcess(args, dir.path()));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        return server;
    }

    std::string logs_;  // the output directory, when not dir/logs

    // With -o the dispatcher echoes each message once it holds it as a line: only then may the
    // clock move, or the line would carry the moved time.
    static bool handled(ServerProcess& server, size_t messages) {
        return eventually([&] { return occurrences(server.out(), "] - [127.0.0.") >= messages; });
    }
    // Every buffer to its files now.
    static void writeNow(ServerProcess& server) { kill(server.pid(), SIGHUP); }

    // A sender's directory holds exactly these lines (stored form), stamped within `stamps`.
    ::testing::AssertionResult holds(const std::string& address,
                                     const std::vector<std::string>& texts,
                                     const std::set<std::string>& stamps) const {
        return testutil::holdsLogLines(testutil::readSenderLog(senderDir(address)), address,
                                       testutil::expectedStoredTexts(texts), stamps)
               << " (" << address << ")";
    }
    bool eventuallyHolds(const std::string& address, const std::vector<std::string>& texts,
                         const std::set<std::string>& stamps) const {
        return eventually([&] { return bool(holds(address, texts, stamps)); });
    }
};

const time_t kNoon = testutil::localTimeOf(2026, 12, 11, 12, 0, 0);
const std::string kToday = "11122026";

// ---- Links and FIFOs planted as the current log file --------------------------------------

// Each row a sender whose current file the unprivileged user replaces; 127.0.0.3 and .4 are
// left alone. A link leads nowhere (the file is refused, its lines wait); a FIFO neither
// blocks the dispatcher nor the stop. Links are taken away before the stop (their lines are
// then written); FIFOs stay (their lines are counted at the stop, exit status 1).
TEST_F(Hardening, LinksAndFifosAsTheCurrentFileLeadNowhereAndBlockNothing) {
    int reader = -1;
    struct Row {
        const char* what;
        std::string address;
        std::function<std::string(const std::string& file)> plant;  // the command, as nobody
        const char* error;
        bool removedBeforeTheStop;
    } rows[] = {
        {"a link to root's file", "127.0.0.5",
         [&](const std::string& f) { return "rm " + f + " && ln -s " + secret() + " " + f; },
         "Too many levels of symbolic links", true},
        {"a link to a file not there yet", "127.0.0.6",
         [&](const std::string& f) {
             return "rm " + f + " && ln -s " + dir.file("made") + " " + f;
         },
         "Too many levels of symbolic links", true},
        {"a FIFO nobody reads", "127.0.0.7",
         [](const std::string& f) { return "rm " + f + " && mkfifo " + f; },
         "No such device or address", false},
        {"a FIFO with a reader", "127.0.0.8",
         [](const std::string& f) { return "rm " + f + " && mkfifo " + f; }, "not a regular file",
         false},
    };
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(0);
    auto server = start(clock, port);
    ASSERT_TRUE(server->running());
    std::vector<std::string> all = {"127.0.0.3", "127.0.0.4"};
    for (const Row& r : rows) all.push_back(r.address);
    Senders senders(port, all);
    const std::set<std::string> stamps = testutil::stampsBetween(kNoon, kNoon + 600);

    senders.round("first", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    writeNow(*server);
    for (const std::string& a : all) ASSERT_TRUE(eventuallyHolds(a, senders.sent(a), stamps));

    std::map<std::string, std::vector<std::string>> kept;  // what each victim's new file gets
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        handOver(senderDir(r.address));
        const std::string file = senderDir(r.address) + "/log" + kToday + ".0.csv";
        ASSERT_TRUE(asNobody(r.plant(file)));
        if (std::string(r.what) == "a FIFO with a reader")
            reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ASSERT_GE(reader, 0);
    // Twice, with a write between: the dispatcher is never held up.
    for (const char* tag : {"second", "third"}) {
        senders.round(tag, 3);
        ASSERT_TRUE(handled(*server, senders.total())) << "the dispatcher is held up";
        writeNow(*server);
        for (const char* other : {"127.0.0.3", "127.0.0.4"})
            EXPECT_TRUE(eventuallyHolds(other, senders.sent(other), stamps)) << tag;
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file = senderDir(r.address) + "/log" + kToday + ".0.csv";
        EXPECT_EQ(
            occurrences(server->err(), "brindleaf: cannot write " + file + ": " + r.error + "\n"),
            1u)
            << server->err();
        const std::vector<std::string>& sent = senders.sent(r.address);
        kept[r.address].assign(sent.begin() + 3, sent.end());  // "first" went with the old file
        if (r.removedBeforeTheStop) {
            ASSERT_TRUE(asNobody("rm " + file));
        }
    }
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO was written";

    // The stop: the FIFOs' lines cannot be written (6 each), within the 5 s of retries.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server->stop(SIGTERM, 20000), 1);
    EXPECT_FALSE(server->killedAfterTimeout());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    close(reader);
    EXPECT_EQ(occurrences(server->err(), "brindleaf: 12 lines could not be written\n"), 1u)
        << server->err();
    for (const char* other : {"127.0.0.3", "127.0.0.4"})
        EXPECT_TRUE(holds(other, senders.sent(other), stamps));
    for (const Row& r : rows) {
        if (r.removedBeforeTheStop) {
            EXPECT_TRUE(holds(r.address, kept[r.address], stamps));
        }
    }
    EXPECT_EQ(testutil::readFile(secret()), kSecret);
    EXPECT_FALSE(testutil::fileExists(dir.file("made")));
}

// ---- At midnight: links and FIFOs among yesterday's files, a directory gone ---------------

// The first message of the new day archives yesterday's files: a link planted under the
// temporary archive's name is removed, not followed; a link or a FIFO among yesterday's files
// is not archived (and not waited for); a directory removed before midnight is made again.
TEST_F(Hardening, AtMidnightPlantedFilesAreNotFollowedAndAGoneDirectoryIsMadeAgain) {
    const std::string yesterdayFile = "log" + kToday + ".0.csv";
    struct Row {
        const char* what;
        std::string address;
        std::function<std::string(const std::string& dir)> plant;  // the command, as nobody
        std::string error;                                         // on standard error, "" for none
        bool archived;         // yesterday's file became its archive
        std::string leftOver;  // a name planted that stays
    } rows[] = {
        {"a link to root's file as the temporary archive", "127.0.0.5",
         [&](const std::string& d) {
             return "ln -s " + secret() + " " + d + "/" + yesterdayFile + ".gz.tmp";
         },
         "", true, ""},
        {"a link to root's file among yesterday's files", "127.0.0.6",
         [&](const std::string& d) {
             return "ln -s " + secret() + " " + d + "/log" + kToday + ".1.csv";
         },
         "cannot archive " + senderDir("127.0.0.6") + "/log" + kToday +
             ".1.csv: Too many levels of symbolic links",
         true, "log" + kToday + ".1.csv"},
        {"a FIFO among yesterday's files", "127.0.0.7",
         [&](const std::string& d) { return "mkfifo " + d + "/log" + kToday + ".1.csv"; },
         "cannot archive " + senderDir("127.0.0.7") + "/log" + kToday +
             ".1.csv: not a regular file",
         true, "log" + kToday + ".1.csv"},
        {"the directory removed", "127.0.0.8", [](const std::string& d) { return "rm -r " + d; },
         "", false, ""},
    };
    FakeClockFile clock(dir.file("clock"));
    const time_t evening = testutil::localTimeOf(2026, 12, 11, 23, 59, 0);
    clock.setNow(evening);
    const unsigned short port = testutil::pickUdpPort(1);
    auto server = start(clock, port);
    std::vector<std::string> all = {"127.0.0.3", "127.0.0.4"};
    for (const Row& r : rows) all.push_back(r.address);
    Senders senders(port, all);
    senders.round("evening", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    writeNow(*server);
    const std::set<std::string> dayOne = {"11-12-2026;23:59"};
    for (const std::string& a : all) ASSERT_TRUE(eventuallyHolds(a, senders.sent(a), dayOne));
    std::map<std::string, std::vector<std::string>> eveningLines;
    for (const std::string& a : all) eveningLines[a] = senders.sent(a);
    for (const Row& r : rows) {
        handOver(senderDir(r.address));
        ASSERT_TRUE(asNobody(r.plant(senderDir(r.address)))) << r.what;
    }

    clock.setNow(testutil::localTimeOf(2026, 12, 12, 0, 0, 30));
    senders.round("morning", 3);
    ASSERT_TRUE(handled(*server, senders.total())) << "the dispatcher is held up";
    writeNow(*server);
    const std::set<std::string> dayTwo = {"12-12-2026;00:00", "12-12-2026;00:01"};
    auto morning = [&](const std::string& a) {
        const std::vector<std::string>& sent = senders.sent(a);
        return std::vector<std::string>(sent.begin() + 3, sent.end());
    };
    for (const std::string& a : all) {
        SCOPED_TRACE(a);
        const std::string today = senderDir(a) + "/log12122026.0.csv";
        EXPECT_TRUE(eventually([&] {
            return bool(testutil::holdsLogLines(testutil::readFile(today), a,
                                                testutil::expectedStoredTexts(morning(a)), dayTwo));
        }));
    }
    EXPECT_EQ(server->stop(), 0) << server->err();
    const std::string err = server->err();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string d = senderDir(r.address);
        if (!r.error.empty()) {
            EXPECT_EQ(occurrences(err, "brindleaf: " + r.error + "\n"), 1u) << err;
        }
        if (r.archived) {
            EXPECT_TRUE(testutil::holdsLogLines(
                testutil::gunzipFile(d + "/" + yesterdayFile + ".gz"), r.address,
                testutil::expectedStoredTexts(eveningLines[r.address]), dayOne));
            EXPECT_FALSE(testutil::fileExists(d + "/" + yesterdayFile));
            EXPECT_FALSE(testutil::fileExists(d + "/" + yesterdayFile + ".gz.tmp"));
        }
        if (!r.leftOver.empty()) {
            struct stat sb;
            EXPECT_EQ(lstat((d + "/" + r.leftOver).c_str(), &sb), 0) << "left as it was";
        }
    }
    EXPECT_EQ(occurrences(err, "Invalid File Handle"), 0u);
    EXPECT_EQ(occurrences(server->out(), "Invalid File Handle"), 0u);
    EXPECT_EQ(testutil::readFile(secret()), kSecret);
    for (const char* other : {"127.0.0.3", "127.0.0.4"})
        EXPECT_TRUE(holds(other, senders.sent(other),
                          {"11-12-2026;23:59", "12-12-2026;00:00", "12-12-2026;00:01"}));
}

// ---- Directories that cannot be made, or vanish ------------------------------------------

// Each row a sender whose directory the unprivileged user spoils. Its lines wait (one report
// when it begins), the others are written; a directory that comes back is used again, one
// removed is made again, one that never can be made is counted at the stop (exit status 1).
TEST_F(Hardening, ADirectoryThatCannotBeMadeHoldsUpOnlyItsOwnLines) {
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(2);
    // A file where the directory of .5 and of .7 belongs, before they send.
    ASSERT_TRUE(
        asNobody("echo x > " + senderDir("127.0.0.5") + " && echo x > " + senderDir("127.0.0.7")));
    auto server = start(clock, port);
    const std::vector<std::string> all = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                          "127.0.0.7"};
    Senders senders(port, all);
    const std::set<std::string> stamps = testutil::stampsBetween(kNoon, kNoon + 600);
    senders.round("first", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    writeNow(*server);
    for (const char* a : {"127.0.0.3", "127.0.0.4", "127.0.0.6"})
        ASSERT_TRUE(eventuallyHolds(a, senders.sent(a), stamps));
    for (const char* a : {"127.0.0.5", "127.0.0.7"}) {
        EXPECT_TRUE(eventually([&] {
            return occurrences(server->err(), "brindleaf: cannot make the directory " +
                                                  senderDir(a) +
                                                  "/: Not a directory; its lines wait for a "
                                                  "later pass\n") == 1;
        })) << server->err();
    }
    EXPECT_EQ(occurrences(server->out(), "Invalid File Handle. GetLastError reports " +
                                             std::to_string(ENOTDIR) + "\n"),
              2u);

    // .6's directory removed while the server runs: made again at the next write.
    handOver(senderDir("127.0.0.6"));
    ASSERT_TRUE(asNobody("rm -r " + senderDir("127.0.0.6")));
    senders.round("second", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    writeNow(*server);
    for (const char* a : {"127.0.0.3", "127.0.0.4"})
        EXPECT_TRUE(eventuallyHolds(a, senders.sent(a), stamps));
    const std::vector<std::string>& six = senders.sent("127.0.0.6");
    EXPECT_TRUE(
        eventuallyHolds("127.0.0.6", std::vector<std::string>(six.begin() + 3, six.end()), stamps));

    // The file in .5's way taken away: its lines reach their files at the next write.
    ASSERT_TRUE(asNobody("rm " + senderDir("127.0.0.5")));
    writeNow(*server);
    EXPECT_TRUE(eventuallyHolds("127.0.0.5", senders.sent("127.0.0.5"), stamps));
    EXPECT_TRUE(server->running());

    EXPECT_EQ(server->stop(SIGTERM, 20000), 1);
    const std::string err = server->err();
    EXPECT_EQ(
        occurrences(err, "brindleaf: using the directory " + senderDir("127.0.0.5") + "/ again\n"),
        1u)
        << err;
    EXPECT_EQ(occurrences(err, "brindleaf: 6 lines could not be written\n"), 1u) << err;
    EXPECT_EQ(occurrences(server->out(), "Invalid File Handle"), 2u);
    for (const char* a : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        EXPECT_TRUE(holds(a, senders.sent(a), stamps));
}

// The output directory on a disk that turns read-only, runs out of inodes or fills up when a
// new sender appears (a spoofed source address is enough): the new sender's lines wait, the
// server goes on, and once the disk is back every line of every sender reaches its file.
TEST_F(Hardening, ADiskFaultWhenANewSenderAppearsHoldsUpNothingForGood) {
    struct Row {
        const char* what;
        const char* options;
        std::function<bool(testutil::SmallDisk&)> begin;
        std::function<bool(testutil::SmallDisk&)> end;
        std::string report;  // about the new sender, after "brindleaf: "
    } rows[] = {
        {"read-only", "size=1m,mode=0755", [](testutil::SmallDisk& d) { return d.remount(true); },
         [](testutil::SmallDisk& d) { return d.remount(false); },
         "cannot make the directory %/127.0.0.5/: Read-only file system"},
        {"out of inodes", "size=1m,nr_inodes=64,mode=0755",
         [](testutil::SmallDisk& d) { return d.fillInodes(); },
         [](testutil::SmallDisk& d) {
             d.unfillInodes();
             return true;
         },
         "cannot make the directory %/127.0.0.5/: No space left on device"},
        {"full", "size=256k,mode=0755", [](testutil::SmallDisk& d) { return d.fill(); },
         [](testutil::SmallDisk& d) {
             d.unfill();
             return true;
         },
         "cannot write %/127.0.0.5/log11122026.0.csv: No space left on device"},
    };
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testutil::SmallDisk disk(dir.file("disk" + std::to_string(i)), r.options);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        logs_ = disk.file("logs");
        ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
        // The journal lies on another disk (a link, as operators may make): these faults are
        // those of the log files.
        const std::string journal = dir.file("journal" + std::to_string(i++));
        ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
        ASSERT_EQ(symlink(journal.c_str(), (logs_ + "/.journal").c_str()), 0);
        std::string report = r.report;
        report.replace(report.find('%'), 1, logs_);

        FakeClockFile clock(dir.file("clock"));
        clock.setNow(kNoon);
        const unsigned short port = testutil::pickUdpPort(3);
        auto server = start(clock, port);
        Senders senders(port, {"127.0.0.3", "127.0.0.5"});
        const std::set<std::string> stamps = testutil::stampsBetween(kNoon, kNoon + 600);
        senders.round("before", 3, {"127.0.0.3"});
        ASSERT_TRUE(handled(*server, senders.total()));
        writeNow(*server);
        ASSERT_TRUE(eventuallyHolds("127.0.0.3", senders.sent("127.0.0.3"), stamps));

        ASSERT_TRUE(r.begin(disk));
        senders.round("during", 3);
        ASSERT_TRUE(handled(*server, senders.total()));
        writeNow(*server);
        EXPECT_TRUE(eventually([&] { return server->err().find(report) != std::string::npos; }))
            << server->err();
        EXPECT_TRUE(server->running());

        ASSERT_TRUE(r.end(disk));
        senders.round("after", 3);
        ASSERT_TRUE(handled(*server, senders.total()));
        writeNow(*server);
        for (const char* a : {"127.0.0.3", "127.0.0.5"})
            EXPECT_TRUE(eventuallyHolds(a, senders.sent(a), stamps));
        EXPECT_EQ(server->stop(), 0) << server->err();
        EXPECT_EQ(occurrences(server->err(), report), 1u) << server->err();
    }
}

// ---- config.xml and the command line ------------------------------------------------------

// Each row a config.xml the server cannot use as it stands. The server starts all the same (on
// the port of the command line), says what it passed over, and every sender's lines reach the
// directory they belong to.
TEST_F(Hardening, AConfigFileThatCannotBeUsedIsReportedAndTheServerRuns) {
    const std::string config = dir.file("config.xml");
    const std::string longName(300, 'n');
    struct Row {
        const char* what;
        std::function<void()> make;
        std::string report;                            // after "brindleaf: config.xml: "
        std::map<std::string, std::string> directory;  // sender -> its directory
    } rows[] = {
        {"200,000 nested elements",
         [&] {
             std::string text = "<maps>";
             for (int k = 0; k < 200000; ++k) text += "<group name=\"g\">";
             testutil::writeFile(config, text + "<ip>127.0.0.2</ip>");
         },
         "elements nested more than 256 deep; the file is not used",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"a link to /dev/zero",
         [&] { ASSERT_EQ(symlink("/dev/zero", config.c_str()), 0); },
         "not a regular file; it is not used",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"a FIFO",
         [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); },
         "not a regular file; it is not used",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"larger than 16 MiB",
         [&] {
             testutil::writeFile(config,
                                 "<maps><group name=\"g\"><ip>127.0.0.2</ip></group></maps><!--" +
                                     std::string(17 << 20, 'x') + "-->");
         },
         "larger than 16 MiB; it is not used",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"an internal DTD subset",
         [&] {
             testutil::writeFile(config,
                                 "<!DOCTYPE c [ <!ENTITY a \"b\"> ]>\n<maps><group "
                                 "name=\"g\"><ip>127.0.0.2</ip></group></maps>\n");
         },
         "row 1, column 31: not XML (what follows is passed over)",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"group names with a tab and a line feed",
         [&] {
             testutil::writeFile(config,
                                 "<maps><group name=\"a&#9;b\"><ip>127.0.0.2</ip></group>"
                                 "<group name=\"c&#10;d\"><ip>127.0.0.3</ip></group></maps>");
         },
         "group name \"c#012d\" is not a directory name; its addresses get their own directories",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
        {"a group name of 300 bytes",
         [&] {
             testutil::writeFile(config, "<maps><group name=\"" + longName +
                                             "\"><ip>127.0.0.2</ip></group><group "
                                             "name=\"ok\"><ip>127.0.0.3</ip></group></maps>");
         },
         "group name \"" + longName +
             "\" is not a directory name; its addresses get their own "
             "directories",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "ok"}}},
        {"ip texts that are no address",
         [&] {
             testutil::writeFile(config,
                                 "<maps><group name=\"g\"><ip>127.0.0.02</ip>"
                                 "<ip>localhost</ip><ip>127.0.0.3</ip></group></maps>");
         },
         "ip \"127.0.0.02\" in group \"g\" is not an address (such as 192.0.2.10 or "
         "2001:db8::7); passed over",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "g"}}},
        {"a port of 70000",
         [&] { testutil::writeFile(config, "<settings><port>70000</port></settings>"); },
         "port takes a whole number from 1 to 65535, not \"70000\"; passed over",
         {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}},
    };
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(4);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testutil::removeTree(config);
        testutil::removeTree(logs());
        r.make();
        auto server = start(clock, port);
        ASSERT_TRUE(server->running()) << server->err();
        Senders senders(port, {"127.0.0.2", "127.0.0.3"});
        senders.round("line", 3);
        ASSERT_TRUE(handled(*server, senders.total()));
        EXPECT_EQ(server->stop(), 0) << server->err();
        EXPECT_EQ(occurrences(server->err(), "brindleaf: config.xml: " + r.report + "\n"), 1u)
            << server->err();
        std::set<std::string> directories;
        for (const auto& d : r.directory) {
            directories.insert(d.second);
            EXPECT_TRUE(
                testutil::holdsLogLines(testutil::readSenderLog(logs() + "/" + d.second), d.first,
                                        testutil::expectedStoredTexts(senders.sent(d.first)),
                                        testutil::stampsBetween(kNoon, clock.now())))
                << d.first;
        }
        const std::vector<std::string> names = testutil::listNames(logs());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), directories);
    }
}

// Each row a command line that cannot be used: refused at once, with one line on standard
// error, before any socket is bound.
TEST_F(Hardening, ACommandLineThatCannotBeUsedIsRefusedAtOnce) {
    testutil::SmallDisk readOnly(dir.file("ro"));
    if (!readOnly.mounted()) GTEST_SKIP() << readOnly.why();
    ASSERT_TRUE(readOnly.remount(true));
    const std::string file = dir.file("a-file");
    testutil::writeFile(file, "not a directory\n");
    const unsigned short port = testutil::pickUdpPort(5);
    const std::string p = std::to_string(port);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"-p", "0", "-od", logs()},
         2,
         "brindleaf: -p takes a port number from 1 to 65535, not \"0\"\n"},
        {{"-p", "abc", "-od", logs()},
         2,
         "brindleaf: -p takes a port number from 1 to 65535, not \"abc\"\n"},
        {{"-p", "70000", "-od", logs()},
         2,
         "brindleaf: -p takes a port number from 1 to 65535, not \"70000\"\n"},
        {{"-p", "", "-od", logs()},
         2,
         "brindleaf: -p takes a port number from 1 to 65535, not \"\"\n"},
        {{"-p", p, "-od", ""}, 2, "brindleaf: -od takes a directory, not an empty text\n"},
        {{"-p", p, "-od", file},
         1,
         "brindleaf: cannot make the output directory " + file + ": Not a directory\n"},
        {{"-p", p, "-od", readOnly.path()},
         1,
         "brindleaf: cannot write in the output directory " + readOnly.path() +
             ": Read-only file system\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        ServerProcess server(r.args, dir.path());
        EXPECT_EQ(server.wait(10000), r.status);
        EXPECT_EQ(server.err(), r.err);
        EXPECT_EQ(server.out(), "");
        EXPECT_TRUE(testutil::udpSocketsOnPort(port).empty());
    }
    EXPECT_EQ(testutil::readFile(file), "not a directory\n");
    EXPECT_FALSE(testutil::fileExists("/127.0.0.2"));
}

// ---- The clock moved about ----------------------------------------------------------------

// The clock set a day forward and back again: the day that comes back goes on after its
// archived files (file 1), and the next midnight archives that file beside the first archive
// instead of over it. Every line of every round is kept.
TEST_F(Hardening, TheDayComingBackGoesOnAfterItsArchives) {
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(6);
    auto server = start(clock, port);
    Senders senders(port, {"127.0.0.2", "127.0.0.3"});
    const time_t dayTwo = kNoon + 86400;
    struct Round {
        const char* tag;
        time_t at;
    } rounds[] = {{"day one", kNoon},
                  {"day two", dayTwo},
                  {"day one again", kNoon + 300},
                  {"day two again", dayTwo + 600}};
    std::set<std::string> stamps;
    for (const Round& round : rounds) {
        clock.setNow(round.at);
        senders.round(round.tag, 5);
        ASSERT_TRUE(handled(*server, senders.total()));
        writeNow(*server);
        const auto more = testutil::stampsBetween(round.at, round.at + 120);
        stamps.insert(more.begin(), more.end());
        ASSERT_TRUE(eventually([&] {
            return testutil::splitCrLf(testutil::readSenderLog(senderDir("127.0.0.3"))).size() ==
                   senders.sent("127.0.0.3").size();
        }));
    }
    EXPECT_EQ(server->stop(), 0) << server->err();
    for (const char* a : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(testutil::senderLogFiles(senderDir(a)),
                  (std::vector<std::string>{"log11122026.0.csv.gz", "log11122026.1.csv.gz",
                                            "log12122026.0.csv"}));
        // In the order of the files: day one, day one again, day two, day two again.
        const std::vector<std::string>& sent = senders.sent(a);
        std::vector<std::string> inFileOrder(sent.begin(), sent.begin() + 5);
        inFileOrder.insert(inFileOrder.end(), sent.begin() + 10, sent.begin() + 15);
        inFileOrder.insert(inFileOrder.end(), sent.begin() + 5, sent.begin() + 10);
        inFileOrder.insert(inFileOrder.end(), sent.begin() + 15, sent.end());
        EXPECT_TRUE(holds(a, inFileOrder, stamps));
    }
}

// The wall clock set back an hour: the lines still reach their files by the pass about a
// minute after the last write, not an hour later. The minute passes on the server's clocks
// (see FakeClockFile::advance) in about ten seconds of real time.
TEST_F(Hardening, AWallClockSetBackAnHourDelaysThePassByAboutAMinuteAtMost) {
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(7);
    auto server = start(clock, port);
    Senders senders(port, {"127.0.0.2", "127.0.0.3"});
    senders.round("before", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    const auto sent = std::chrono::steady_clock::now();
    clock.setOffset(clock.offset() - 3600);
    const std::set<std::string> stamps = testutil::stampsBetween(kNoon, kNoon + 60);
    // Seconds gone by on the server's steady clock since the lines were handled.
    const auto serverSeconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() +
               static_cast<double>(clock.steadyShiftMs()) / 1000.0;
    };
    const auto allHeld = [&] {
        for (const char* a : {"127.0.0.2", "127.0.0.3"})
            if (!holds(a, senders.sent(a), stamps)) return false;
        return true;
    };
    // The server looks at its buffers once a second of real time: most of the minute at once,
    // then a second at a time, each given a look.
    clock.advance(50);
    while (!eventually(allHeld, 1100, 20) && serverSeconds() < 70.0) clock.advance(1);
    const double seconds = serverSeconds();
    for (const char* a : {"127.0.0.2", "127.0.0.3"})
        EXPECT_TRUE(holds(a, senders.sent(a), stamps)) << a;
    EXPECT_LT(seconds, 66.0);
    EXPECT_GT(seconds, 55.0) << "written before the pass was due";
    EXPECT_EQ(server->stop(), 0) << server->err();
}

// ---- Memory and numbers after long runs -----------------------------------------------------

// A long disk outage: the lines wait in memory (the server's RSS grows by them); once the
// disk is back and they are written, the memory goes back.
TEST_F(Hardening, ABufferGivesItsMemoryBackOnceItsBacklogIsWritten) {
#ifdef BRINDLEAF_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
#endif
    testutil::SmallDisk disk(dir.file("disk"), "size=160m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    logs_ = disk.file("logs");
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("journal").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("journal").c_str(), (logs_ + "/.journal").c_str()), 0);
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(8);
    testutil::ServerProcess* s = nullptr;
    auto server = start(clock, port);
    s = server.get();
    UdpSender sender("127.0.0.2", port);
    ASSERT_TRUE(sender.send("first"));
    ASSERT_TRUE(handled(*s, 1));
    const long before = testutil::vmRssKb(s->pid());
    ASSERT_TRUE(disk.fill());

    // 80 MB of lines, paced so that the kernel drops none.
    const std::string text(1000, 'b');
    for (int i = 0; i < 80000; ++i) {
        ASSERT_TRUE(sender.send(text));
        if (i % 200 == 199) {
            ASSERT_TRUE(s->waitQueueAtMost(port, 128 * 1024, 20000));
        }
    }
    ASSERT_TRUE(s->waitQueueEmpty(port, 20000));
    writeNow(*s);
    ASSERT_TRUE(eventually([&] { return s->err().find("No space left") != std::string::npos; }));
    const long peak = testutil::vmRssKb(s->pid());

    disk.unfill();
    writeNow(*s);
    ASSERT_TRUE(eventually(
        [&] { return testutil::readSenderLog(senderDir("127.0.0.2")).size() > 80000u * 1000; },
        30000))
        << s->err() << s->out().substr(0, 2000) << " on disk "
        << testutil::readSenderLog(senderDir("127.0.0.2")).size();
    platform::sleepMs(500);
    const long after = testutil::vmRssKb(s->pid());
    std::printf("[ info ] RSS %ld kB before, %ld kB with 80 MB waiting, %ld kB once written\n",
                before, peak, after);
    EXPECT_GT(peak - before, 60000);
    EXPECT_LT(after - before, (peak - before) / 4);
    EXPECT_EQ(s->stop(), 0) << s->err();
}

// A series that has reached file 2147483647 goes on with 2147483648, not with a negative
// number.
TEST_F(Hardening, FileNumbersGoOnPast2147483647) {
    ASSERT_EQ(mkdir(senderDir("127.0.0.2").c_str(), 0750), 0);
    const std::string full = senderDir("127.0.0.2") + "/log" + kToday + ".2147483647.csv";
    testutil::writeFile(full, std::string(1024, 'o'));
    FakeClockFile clock(dir.file("clock"));
    clock.setNow(kNoon);
    const unsigned short port = testutil::pickUdpPort(9);
    auto server = start(clock, port, {"-fs", "1"});
    Senders senders(port, {"127.0.0.2"});
    senders.round("next", 3);
    ASSERT_TRUE(handled(*server, senders.total()));
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(testutil::listNames(senderDir("127.0.0.2")),
              (std::vector<std::string>{"log" + kToday + ".2147483647.csv",
                                        "log" + kToday + ".2147483648.csv"}));
    EXPECT_TRUE(testutil::holdsLogLines(
        testutil::readFile(senderDir("127.0.0.2") + "/log" + kToday + ".2147483648.csv"),
        "127.0.0.2", testutil::expectedStoredTexts(senders.sent("127.0.0.2")),
        testutil::stampsBetween(kNoon, clock.now())));
}

}  // namespace
