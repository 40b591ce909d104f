// A run killed inside a write pass that cuts a backlog into several files, at exact moments of
// the pass, and the next start on the same day, the next day or two days later (the pass a
// minute after the lines, or on the later day: a clock that reached it before the kill).
// Recovery writes what the files lack and the new run goes on after it: every line once, in
// order, in the series of the day of its stamp (or of the later day a pass of the killed run
// had already carried it into), each file cut at the limit, and a past day archived once its
// replay is written. The kill is a child process that dies by SIGKILL at a chosen write (see
// testutil::runKilledAt), the same disk left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform.h"
#include "files/LogFormat.h"
#include "flow/Recovery.h"
#include "kit/clock.h"
#include "kit/cutrun.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/scoped.h"

namespace {

using testutil::CutRun;
using testutil::KillPoint;

const time_t kDay0 = testutil::localTimeOf(2026, 12, 11, 22, 0, 0);
constexpr int kCut = 1000;
constexpr int kSenders = 4;
// Lines of the first pass, and of the backlog behind it.
constexpr int kFirst = 15;
constexpr int kBacklog = 70;

std::string sender(int s) {
    return "10.0.0." + std::to_string(s + 1);
}
// 52 or 53 bytes a line.
std::string tag(int s) {
    return "s" + std::to_string(s) + "-" + std::string(19, 'x');
}
std::string line(int s, int n, time_t at) {
    return testutil::stampOf(at) + ";" + sender(s) + ";" + tag(s) + " " + std::to_string(n) +
           "\r\n";
}
// ddmmYYYY, as files name a day.
std::string dayOf(time_t t) {
    return logformat::formatDate(platform::localTime(t));
}

std::error_code fullDisk(const std::string&) {
    return platform::errnoCode(ENOSPC);
}

// The run that is killed. Each sender's file 0 gets 15 lines (785 bytes) from a pass; 70 lines
// more (3,710 bytes) wait while the disk refuses them; the disk comes back, and at `passAt` a
// line of the first sender comes, before which the due passes run: each cuts its backlog into
// file 0 (215 bytes), files 1 to 3 (1,000 each) and file 4 (495), five writes for each sender
// in turn, the run's 5th to 24th.
void killedRun(const std::string& logs, time_t passAt) {
    CutRun run(logs, kCut, kDay0);
    for (int s = 0; s < kSenders; ++s) run.send(tag(s), 0, kFirst, kDay0, sender(s));
    run.pass();
    platform::hooks().writeFile = fullDisk;
    for (int s = 0; s < kSenders; ++s) run.send(tag(s), kFirst, kBacklog, kDay0 + 30, sender(s));
    platform::hooks().writeFile = nullptr;
    run.send(tag(0), kFirst + kBacklog, 1, passAt, sender(0));
}

std::string oldLines(int s, time_t passAt) {
    std::string all;
    for (int n = 0; n < kFirst; ++n) all += line(s, n, kDay0);
    for (int n = kFirst; n < kFirst + kBacklog; ++n) all += line(s, n, kDay0 + 30);
    if (s == 0) all += line(s, kFirst + kBacklog, passAt);
    return all;
}

// The files of one sender directory: in date and number order they hold `expected`; each line
// lies in files of the day of its stamp, or of `laterDay` (ddmmYYYY, "" for none); every file
// but a day's last holds exactly the cut size, and none more; the days before `today` are
// archived, but for `leftDay`, which a roll-over of the killed run itself had left behind.
::testing::AssertionResult seriesHolds(const std::string& directory, const std::string& expected,
                                       const std::string& laterDay, const std::string& today,
                                       const std::string& leftDay) {
    const std::string got = testutil::readSenderLog(directory);
    if (got != expected) {
        size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        return ::testing::AssertionFailure()
               << got.size() << " bytes, expected " << expected.size() << "; they differ at " << at
               << ": \"" << got.substr(at > 60 ? at - 60 : 0, 140) << "\"";
    }
    const std::vector<std::string> names = testutil::senderLogFiles(directory);
    size_t lineStart = 0;  // in `got`, of the first line not yet looked at
    size_t offset = 0;     // of the file in `got`
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string date = name.substr(3, 8);
        const bool archived = name.compare(name.size() - 3, 3, ".gz") == 0;
        const size_t size = (archived ? testutil::gunzipFile(directory + name)
                                      : testutil::readFile(directory + name))
                                .size();
        // Every line begun or ended in this file.
        for (size_t at = lineStart; at < offset + size;) {
            // "11-12-2026;..." is of the day 11122026.
            const std::string day =
                got.substr(at, 2) + got.substr(at + 3, 2) + got.substr(at + 6, 4);
            if (day != date && date != laterDay)
                return ::testing::AssertionFailure()
                       << name << " holds a part of \"" << got.substr(at, got.find('\r', at) - at)
                       << "\"";
            const size_t end = got.find('\n', at);
            if (end == std::string::npos || end + 1 > offset + size) break;
            at = end + 1;
            lineStart = at;
        }
        offset += size;
        const bool lastOfDay = i + 1 == names.size() || names[i + 1].compare(3, 8, date) != 0;
        if (size > static_cast<size_t>(kCut) || (!lastOfDay && size != static_cast<size_t>(kCut)))
            return ::testing::AssertionFailure() << name << " holds " << size << " bytes";
        if (date != today && date != leftDay && !archived)
            return ::testing::AssertionFailure() << name << " of a past day is not archived";
    }
    return ::testing::AssertionSuccess();
}

class KilledPass : public testutil::TempDirTest {
  protected:
    std::string logs() const { return dir.file("logs"); }
    void fresh() {
        testutil::removeTree(logs());
        ASSERT_EQ(mkdir(logs().c_str(), 0750), 0);
    }
};

TEST_F(KilledPass, EveryLineOnceInOrderInTheSeriesOfItsDay) {
    // The writes of the backlog's pass: five for each sender in turn, after the first pass's
    // four.
    constexpr int p = kSenders;
    const struct {
        const char* name;
        KillPoint at;
    } kills[] = {
        {"before the first write of the pass", {p + 1, 0}},
        {"inside the first write", {p + 1, 100}},
        {"between two files of the pass", {p + 1, KillPoint::kWholeWrite}},
        {"the next file begun, nothing in it", {p + 2, 0}},
        {"a torn line in a middle file", {p + 3, 333}},
        {"after a rotator's writes, before its slot", {p + 5, KillPoint::kWholeWrite}},
        {"a torn line in a later rotator's pass", {p + 13, 50}},
        {"after the pass and its slots", {0, 0}},
    };
    const time_t nextDay = testutil::localTimeOf(2026, 12, 12, 9, 0, 0);
    const time_t twoDaysLater = testutil::localTimeOf(2026, 12, 13, 9, 0, 0);
    const struct {
        const char* name;
        time_t passAt;
        time_t startAt;
    } starts[] = {
        {"the same day", kDay0 + 61, kDay0 + 300},
        {"the next day", kDay0 + 61, nextDay},
        {"the next day, the pass after midnight", nextDay - 9 * 3600 + 30, nextDay},
        {"two days later", kDay0 + 61, twoDaysLater},
        {"two days later, the pass too", twoDaysLater - 60, twoDaysLater},
    };
    for (const auto& start : starts) {
        for (const auto& kill : kills) {
            SCOPED_TRACE(std::string(kill.name) + ", started " + start.name);
            fresh();
            EXPECT_EQ(testutil::runKilledAt([&] { killedRun(logs(), start.passAt); }, kill.at),
                      kill.at.write > 0);
            std::string err;
            {
                testutil::StderrCapture capture;
                testutil::StdoutCapture quiet;
                testutil::FakeClock clock(start.startAt);
                // As the server starts: its journal first, then the replay of the run that was
                // killed, then its own lines.
                CutRun next(logs(), kCut, start.startAt);
                EXPECT_EQ(recoverJournal(logs(), Reporter::standard(), 0, nullptr,
                                         next.journal().generation(), nullptr, &clock),
                          0u);
                for (int s = 0; s < kSenders; ++s)
                    next.send(tag(s), 100, 5, start.startAt, sender(s));
                EXPECT_EQ(next.stop(), 0u);
                err = capture.take();
            }
            EXPECT_EQ(err, "");
            const std::string passDay = dayOf(start.passAt);
            const std::string laterDay = passDay != dayOf(kDay0) ? passDay : "";
            for (int s = 0; s < kSenders; ++s) {
                std::string expected = oldLines(s, start.passAt);
                for (int n = 100; n < 105; ++n) expected += line(s, n, start.startAt);
                // Killed after the first sender's line of the later day, the run had rolled
                // that sender over itself, and a roll-over archives only the day before: two
                // days on, the 11th stays, as a run that lived would leave it.
                const std::string leftDay =
                    s == 0 && kill.at.write == 0 && !laterDay.empty() ? dayOf(kDay0) : "";
                EXPECT_TRUE(seriesHolds(logs() + "/" + sender(s) + "/", expected, laterDay,
                                        dayOf(start.startAt), leftDay))
                    << sender(s);
            }
            EXPECT_FALSE(testutil::fileExists(logs() + "/.journal"));
        }
    }
}

}  // namespace
