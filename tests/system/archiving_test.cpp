// Archiving and retention on the real binary, with its clock moved across midnight by
// libfaketime: the stop in the middle of a large archive, a kill in the middle of one, and
// the removal of old days at the start and at a roll-over.
#include <signal.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/scoped.h"
#include "kit/server.h"

using testutil::eventually;
using testutil::FakeClockFile;
using testutil::fileExists;
using testutil::readFile;
using testutil::ServerProcess;
using testutil::UdpSender;

namespace {

using testutil::occurrences;

// Large enough that archiving it takes more than a second at the archiver's low priority.
constexpr uint64_t kLargeDay = 160u << 20;

uLong crcOf(const std::string& bytes) {
    return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uInt>(bytes.size()));
}

class Archiving : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        if (!FakeClockFile::available()) GTEST_SKIP() << "libfaketime missing";
        port_ = testutil::pickUdpPort(0);
        clock_.reset(new FakeClockFile(dir.file("clock")));
        clock_->setNow(testutil::localTimeOf(2026, 12, 11, 23, 59, 0));
    }
    std::string logs() const { return dir.file("logs"); }
    std::string senderDir() const { return logs() + "/127.0.0.2/"; }

    std::unique_ptr<ServerProcess> start() {
        testutil::ScopedEnv env;
        clock_->preload(env);
        std::unique_ptr<ServerProcess> server(
            new ServerProcess({"-o", "-p", std::to_string(port_), "-od", logs()}, dir.path()));
        EXPECT_TRUE(server->waitListening(port_, 60000)) << server->err();
        return server;
    }
    // Sends `text` and waits for its echo: the dispatcher holds it as a line.
    void send(ServerProcess& server, const std::string& text) {
        const size_t before = occurrences(server.out(), "] " + text + "\n");
        ASSERT_TRUE(sender_->send(text));
        ASSERT_TRUE(eventually(
            [&] { return occurrences(server.out(), "] " + text + "\n") > before; }, 30000))
            << server.err();
    }
    // A day of log lines for 11 December, then a server that rolls over to 12 December and
    // hands that day to the archiver; returns once the archive is being written.
    std::unique_ptr<ServerProcess> startArchivingALargeDay() {
        EXPECT_FALSE(platform::makeDirectories(senderDir()));
        testutil::LogLineMaker(11, "11-12-2026")
            .writeFile(senderDir() + "log11122026.0.csv", kLargeDay);
        const std::string day = readFile(senderDir() + "log11122026.0.csv");
        daySize_ = day.size();
        dayCrc_ = crcOf(day);
        std::unique_ptr<ServerProcess> server = start();
        sender_.reset(new UdpSender("127.0.0.2", port_));
        send(*server, "before midnight");
        clock_->setNow(testutil::localTimeOf(2026, 12, 12, 0, 0, 5));
        send(*server, "after midnight");
        EXPECT_TRUE(eventually([&] {
            return fileExists(senderDir() + "log11122026.0.csv.gz.tmp");
        })) << server->err();
        return server;
    }
    // The day's archive unpacks to the day's bytes, and nothing of the archiving is left.
    void expectArchivedWhole() {
        const std::string unpacked = testutil::gunzipFile(senderDir() + "log11122026.0.csv.gz");
        EXPECT_EQ(unpacked.size(), daySize_);
        EXPECT_EQ(crcOf(unpacked), dayCrc_);
        EXPECT_FALSE(fileExists(senderDir() + "log11122026.0.csv"));
        EXPECT_FALSE(fileExists(senderDir() + "log11122026.0.csv.gz.tmp"));
        EXPECT_FALSE(fileExists(logs() + "/.archiving"));
        // The lines are in the new day's files (the first pass after midnight found the large
        // file over the limit and went on with the next number, under the new date).
        std::string today;
        for (const std::string& name : testutil::senderLogFiles(senderDir())) {
            if (name.compare(0, 11, "log12122026") == 0) today += readFile(senderDir() + name);
        }
        EXPECT_EQ(occurrences(today, ";127.0.0.2;before midnight\r\n"), 1u) << today;
        EXPECT_EQ(occurrences(today, ";127.0.0.2;after midnight\r\n"), 1u) << today;
        if (HasFailure()) {
            dir.keep();
            std::fprintf(stderr, "kept %s\n", dir.path().c_str());
        }
    }

    unsigned short port_ = 0;
    std::unique_ptr<FakeClockFile> clock_;
    std::unique_ptr<UdpSender> sender_;
    size_t daySize_ = 0;
    uLong dayCrc_ = 0;
};

// The stop finishes the archive it is in the middle of, and the last statistics count it.
TEST_F(Archiving, TheStopInTheMiddleOfALargeArchiveFinishesIt) {
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><stats_file>stats.prom</stats_file></settings>");
    std::unique_ptr<ServerProcess> server = startArchivingALargeDay();
    if (HasFatalFailure()) return;
    EXPECT_EQ(server->stop(SIGTERM, 120000), 0) << server->err();
    EXPECT_NE(server->err().find("brindleaf: finishing the archives handed over before the stop\n"),
              std::string::npos)
        << server->err();
    expectArchivedWhole();
    auto samples = testutil::promSamples(readFile(dir.file("stats.prom")));
    EXPECT_EQ(samples["brindleaf_files_archived_total"], "1");
}

// Killed while it archives: the half-written archive is removed and the day archived after
// the next start, which also writes the lines the journal holds.
TEST_F(Archiving, AnArchiveCutShortByAKillIsRemovedAndDoneAgainAfterTheNextStart) {
    std::unique_ptr<ServerProcess> server = startArchivingALargeDay();
    if (HasFatalFailure()) return;
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(fileExists(senderDir() + "log11122026.0.csv.gz.tmp"));
    EXPECT_EQ(readFile(logs() + "/.archiving"), "11122026 127.0.0.2\n");
    EXPECT_EQ(crcOf(readFile(senderDir() + "log11122026.0.csv")), dayCrc_);

    server = start();
    ASSERT_TRUE(eventually([&] { return !fileExists(senderDir() + "log11122026.0.csv"); }, 60000))
        << server->err();
    EXPECT_EQ(server->stop(SIGTERM, 120000), 0) << server->err();
    expectArchivedWhole();
}

// keep_days 2: at the start, every directory loses the days before 9 December; at the
// roll-over to 12 December, its directory loses 9 December. Each removal is one line on
// standard output and counted in the statistics.
TEST_F(Archiving, RetentionRemovesOldDaysAtTheStartAndAtEachRollOver) {
    const std::string routers = logs() + "/routers/";
    ASSERT_FALSE(platform::makeDirectories(senderDir()));
    ASSERT_FALSE(platform::makeDirectories(routers));
    for (const char* name : {"log07122026.0.csv.gz", "log08122026.0.csv.gz", "log09122026.0.csv.gz",
                             "log10122026.0.csv.gz"})
        testutil::writeFile(senderDir() + name, "x");
    testutil::writeFile(routers + "log01122026.3.csv", "x");
    testutil::writeFile(routers + "notes.txt", "x");
    testutil::writeFile(dir.file("config.xml"),
                        "<settings><keep_days>2</keep_days>"
                        "<stats_file>stats.prom</stats_file></settings>");
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_TRUE(eventually([&] { return occurrences(server->out(), "removed ") == 2; }))
        << server->out();
    const std::string out = server->out();
    EXPECT_EQ(occurrences(out, "removed 2 files older than 2 days from " + senderDir() + "\n"), 1u)
        << out;
    EXPECT_EQ(occurrences(out, "removed 1 file older than 2 days from " + routers + "\n"), 1u)
        << out;
    EXPECT_EQ(testutil::listNames(routers), std::vector<std::string>{"notes.txt"});

    sender_.reset(new UdpSender("127.0.0.2", port_));
    send(*server, "on the 11th");
    clock_->setNow(testutil::localTimeOf(2026, 12, 12, 0, 0, 5));
    send(*server, "on the 12th");
    ASSERT_TRUE(eventually([&] {
        return occurrences(server->out(),
                           "removed 1 file older than 2 days from " + senderDir() + "\n") == 1;
    })) << server->out();
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(testutil::listNames(senderDir()),
              (std::vector<std::string>{"log10122026.0.csv.gz", "log11122026.0.csv.gz",
                                        "log12122026.0.csv"}));
    auto samples = testutil::promSamples(readFile(dir.file("stats.prom")));
    EXPECT_EQ(samples["brindleaf_files_removed_total"], "4");
    EXPECT_EQ(samples["brindleaf_files_archived_total"], "1");
    EXPECT_EQ(samples["brindleaf_archive_errors_total"], "0");
}

}  // namespace
