// Time in tests: the unit tests' pinned clock, the real binary's shifted clock, and the
// calendar and stamp helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/platform.h"

namespace testutil {

class ScopedEnv;

// A clock that reads what the test set, for the code it is handed to. advance() is time going
// by: the wall clock and the steady clock move together. set() is setting the wall clock: the
// steady clock stays where it is.
class FakeClock : public platform::Clock {
  public:
    explicit FakeClock(time_t start) : now_(start) {}
    time_t now() const override { return now_.load(); }
    int64_t steadyMs() const override { return steadyMs_.load(); }
    bool synchronized() const override { return synchronized_.load(); }
    void set(time_t t) { now_.store(t); }
    // What the kernel says of the clock (adjtimex); false until set.
    void setSynchronized(bool flag) { synchronized_.store(flag); }
    void advance(time_t seconds) {
        now_.fetch_add(seconds);
        steadyMs_.fetch_add(static_cast<int64_t>(seconds) * 1000);
    }

  private:
    std::atomic<time_t> now_;
    std::atomic<int64_t> steadyMs_{0};
    std::atomic<bool> synchronized_{false};
};

// The wall clock of a server started under libfaketime runs offset() seconds ahead of the real
// one. libfaketime re-reads the offset from this file at every call, so a test or the soak run
// moves the server's clock while it runs:
//     FakeClockFile clock(dir.file("clock"));   // offset 0
//     clock.setNow(localTimeOf(2026, 12, 11, 23, 58));  // the server's clock reads 23:58 now
// setOffset() moves only the wall clock: the monotonic clock stays real, so sleeps and
// timeouts run as they should. advance() is time going by on both clocks at once, a minute in
// a moment: the server's steady clock moves through a small library preloaded beside
// libfaketime (tests/kit/steady_shift.c), which reads its shift from path() + ".steady".
class FakeClockFile {
  public:
    static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    static bool available();

    explicit FakeClockFile(std::string path);
    const std::string& path() const { return path_; }
    long offset() const { return offset_; }
    time_t now() const { return time(nullptr) + offset_; }
    // Written aside and renamed, so the server never reads half a file; throws when the file
    // cannot be written.
    void setOffset(long seconds);
    // The offset at which the server's clock reads `target` now.
    void setNow(time_t target) { setOffset(static_cast<long>(target - time(nullptr))); }
    // Both of the server's clocks `seconds` further on; steadyShiftMs() says how far its
    // steady clock is ahead of the real one in all.
    void advance(long seconds);
    int64_t steadyShiftMs() const { return steadyShiftMs_; }
    // Sets in `env` what makes a server forked while it lives take its clock from this file.
    void preload(ScopedEnv& env) const;

  private:
    std::string path_;
    long offset_ = 0;
    int64_t steadyShiftMs_ = 0;
};

// "DD-MM-YYYY;HH:MM" of t in local time, as log lines carry it.
std::string stampOf(time_t t);
// Every such stamp the wall clock showed from `from` to `to`: a line stamped during a run
// carries one of them (today's date, or yesterday's across midnight).
std::set<std::string> stampsBetween(time_t from, time_t to);

// Asks `done` every pollMs (real time) until it says true, for up to timeoutMs; its last
// answer. For what another thread or process does at its own pace.
bool eventually(const std::function<bool()>& done, int timeoutMs = 10000, int pollMs = 10);

// The calendar fields of a date and time (month 1..12), as is: not normalised, and tm_isdst
// -1 (mktime decides).
struct tm calendarOf(int year, int month, int day, int hour, int minute, int second = 0);
// Seconds since the epoch of a local date and time (mktime of calendarOf).
time_t localTimeOf(int year, int month, int day, int hour, int minute, int second = 0);

// Sets the time zone (TZ, then tzset) for the life of the object, for rules that only show
// in a zone with summer time; the zone before comes back at the end.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testutil
