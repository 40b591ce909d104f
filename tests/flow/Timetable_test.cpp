// The dispatcher thread's timetable on times the test hands it: when the statistics file and
// the watchdog's keep-alive are due, how long the loop may sleep, and what a reload changes.
// The statistics files are counted through the dispatcher's gather, the keep-alives at a
// notify socket of the test's own.
#include "flow/Timetable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Statistics.h"
#include "flow/DispatcherSettings.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/notify.h"
#include "kit/scoped.h"

namespace {

constexpr int64_t kNever = Timetable::kNever;

// A timetable and what it did: the statistics files written (each gathers the dispatcher's
// figures once) and the keep-alives the service manager got.
class TimetableTest : public testutil::TempDirTest {
  protected:
    TimetableTest() { env.set("NOTIFY_SOCKET", notify.path()); }
    // Every keep-alive sent since the last call.
    int keepAlives() {
        int count = 0;
        for (std::vector<std::string> m; !(m = notify.next(0)).empty();) {
            for (const std::string& line : m) count += line == "WATCHDOG=1";
        }
        return count;
    }
    Timetable::Gather counting() {
        return [this](StatsSnapshot&) { ++files; };
    }
    testutil::NotifyListener notify{dir.file("notify.sock")};
    testutil::ScopedEnv env;
    settings s;
    StatsSettings stats;
    DispatcherRequests requests;
    int files = 0;
};

// The loop sleeps for the shorter of its own wait and the time until the next item.
TEST_F(TimetableTest, TheShorterWait) {
    struct Case {
        int wait;  // -1: without end
        int64_t untilMs;
        int shorter;
    } cases[] = {
        {-1, kNever, -1},
        {1000, kNever, 1000},  // nothing to wait for: the wait stands
        {-1, 250, 250},
        {1000, 250, 250},
        {100, 250, 100},
        {0, 250, 0},
        {-1, 0, 0},
        {-1, -5, 0},
        {1000, -5, 0},              // already past: at once
        {-1, kNever - 1, 1 << 30},  // far off: capped, not wrapped
        {1000, int64_t{1} << 40, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Timetable::shorterWait(c.wait, c.untilMs), c.shorter)
            << c.wait << ", " << c.untilMs;
    }
}

// Each item is due at the start, then every interval (the watchdog's: half its interval) from
// when it was last done, however late the loop came; SIGUSR1's request writes the file at once
// and starts its interval anew. The loop may sleep until the sooner item (-1: none).
//   statistics every 10 s, watchdog 6 s: both at 1000, then the keep-alive at 4000, 7000,
//   10000, the file at 11000.
TEST_F(TimetableTest, EachItemIsDueAtTheStartAndThenEveryInterval) {
    struct Step {
        int64_t atMs;
        bool asked;  // SIGUSR1's request raised before
        int wait;
        int files;       // written so far
        int keepAlives;  // sent at this step
    };
    const struct Case {
        const char* what;
        unsigned statsSeconds;  // 0: no statistics file
        int64_t watchdogMs;     // 0: no watchdog
        std::vector<Step> steps;
    } cases[] = {
        {"neither", 0, 0, {{1000, false, -1, 0, 0}, {99000, true, -1, 0, 0}}},
        {"statistics every 10 s",
         10,
         0,
         {{1000, false, 10000, 1, 0},
          {5000, false, 6000, 1, 0},
          {5000, true, 10000, 2, 0},  // asked: written, the next in 10 s from now
          {14999, false, 1, 2, 0},
          {15000, false, 10000, 3, 0},
          {47000, false, 10000, 4, 0}}},  // a late loop: once, not once for each missed
        {"watchdog 20 s",
         0,
         20000,
         {{1000, false, 10000, 0, 1},
          {10999, true, 1, 0, 0},  // asked without a file: nothing
          {11000, false, 10000, 0, 1}}},
        {"both",
         10,
         6000,
         {{1000, false, 3000, 1, 1},
          {4000, false, 3000, 1, 1},
          {7000, false, 3000, 1, 1},
          {10000, false, 1000, 1, 1},
          {11000, false, 2000, 2, 0}}},
        {"a watchdog of 1 ms", 0, 1, {{1000, false, 1, 0, 1}, {1001, false, 1, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stats.file = c.statsSeconds ? dir.file("brindleaf.prom") : "";
        stats.intervalSeconds = c.statsSeconds;
        s.stats = &stats;
        s.requests = &requests;
        s.watchdogMs = c.watchdogMs;
        files = 0;
        Timetable timetable(s, counting(), c.steps.front().atMs);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            if (step.asked) requests.writeStats.store(true);
            EXPECT_EQ(timetable.run(step.atMs), step.wait);
            EXPECT_EQ(files, step.files);
            EXPECT_EQ(keepAlives(), step.keepAlives);
            EXPECT_FALSE(requests.writeStats.load()) << "the request is taken";
        }
    }
    EXPECT_TRUE(testutil::fileExists(dir.file("brindleaf.prom")));
}

// A reload at 3000 of a run that started at 1000: the file it names (none: "") every so many
// seconds from then on, the first one at once.
TEST_F(TimetableTest, AReloadChangesTheFileAndItsIntervalFromThenOn) {
    const std::string a = dir.file("a.prom"), b = dir.file("b.prom");
    const struct Case {
        const char* what;
        bool statsRecord;  // false: a run without statistics settings at all
        std::string before;
        std::string after;
        unsigned afterSeconds;
        int wait;   // at 3000, after the change
        int files;  // written at 3000
        bool aAfter, bAfter;
    } cases[] = {
        {"another file and interval", true, a, b, 5, 5000, 1, false, true},
        {"the same file, a shorter interval", true, a, a, 2, 2000, 1, true, false},
        {"no file any more", true, a, "", 10, -1, 0, false, false},
        {"a file where there was none", true, "", b, 4, 4000, 1, false, true},
        {"no statistics settings", false, "", b, 4, -1, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stats.file = c.before;
        stats.intervalSeconds = 10;
        s.stats = c.statsRecord ? &stats : nullptr;
        files = 0;
        Timetable timetable(s, counting(), 1000);
        EXPECT_EQ(timetable.run(1000), c.before.empty() ? -1 : 10000);
        EXPECT_EQ(files, c.before.empty() ? 0 : 1);
        std::remove(a.c_str());
        std::remove(b.c_str());
        files = 0;
        timetable.change(c.after, c.afterSeconds, 3000);
        EXPECT_EQ(timetable.run(3000), c.wait);
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(testutil::fileExists(a), c.aAfter);
        EXPECT_EQ(testutil::fileExists(b), c.bAfter);
    }
}

}  // namespace
