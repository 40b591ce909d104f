/*
 * Keeps a server's shifted clocks in two small files: path() holds the wall offset in
 * libfaketime's relative form, and path() + ".steady" holds the steady shift in milliseconds. Each
 * is written beside its name and renamed over it. preload() points a server forked later at both
 * files, so moving them moves that server's clocks while it runs. The rest are plain helpers for
 * stamps, polling until a condition holds, local calendar times and a temporary time zone.
 */
#include "kit/clock.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/scoped.h"

namespace testutil {

bool FakeClockFile::available() {
    return access(kLibrary, R_OK) == 0;
}

// Both files exist from the start, at zero, so a server preloaded right away reads no offset and
// no steady shift.
FakeClockFile::FakeClockFile(std::string path) : path_(std::move(path)) {
    setOffset(0);
    writeFile(path_ + ".steady", "0\n");
}

// The steady shift adds up over calls: advance(60) twice leaves 120000 in the .steady file. The
// wall offset then moves by the same seconds, so both clocks go on together.
void FakeClockFile::advance(long seconds) {
    steadyShiftMs_ += static_cast<int64_t>(seconds) * 1000;
    writeFile(path_ + ".steady.new", std::to_string(steadyShiftMs_) + "\n");
    if (std::rename((path_ + ".steady.new").c_str(), (path_ + ".steady").c_str()) != 0)
        throw std::runtime_error("cannot write the clock file " + path_ + ".steady");
    setOffset(offset_ + seconds);
}

void FakeClockFile::setOffset(long seconds) {
    offset_ = seconds;
    // libfaketime's relative form: "+65s", "-3600s".
    writeFile(path_ + ".new", (seconds < 0 ? "" : "+") + std::to_string(seconds) + "s\n");
    if (std::rename((path_ + ".new").c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot write the clock file " + path_);
}

void FakeClockFile::preload(ScopedEnv& env) const {
    // The steady shift first: libfaketime looks its clock up past itself.
    env.set("LD_PRELOAD", std::string(BRINDLEAF_STEADY_SHIFT) + ":" + kLibrary);
    env.set("BRINDLEAF_STEADY_SHIFT_FILE", path_ + ".steady");
    env.set("FAKETIME_TIMESTAMP_FILE", path_);
    env.set("FAKETIME_NO_CACHE", "1");
    // libfaketime leaves the monotonic clock alone; the steady-shift library moves it instead.
    env.set("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    // A sanitizer runtime would refuse a library preloaded before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to any options already set, with ":" only when they are not empty; unset or empty
    // leaves just "verify_asan_link_order=0".
    env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                "verify_asan_link_order=0");
}

std::string stampOf(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y;%H:%M", &local);
    return text;
}

std::set<std::string> stampsBetween(time_t from, time_t to) {
    std::set<std::string> stamps;
    // Steps a minute at a time from `from`, then adds `to` itself, so a minute entered after the
    // last step still counts. From 10:00:30 to 10:02:10 this gives 10:00, 10:01 and 10:02.
    for (time_t t = from; t < to; t += 60) stamps.insert(stampOf(t));
    stamps.insert(stampOf(to));
    return stamps;
}

bool eventually(const std::function<bool()>& done, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    // Asked once more after the deadline, so a condition met during the last sleep still counts;
    // with timeoutMs 0 it is asked exactly once.
    return done();
}

struct tm calendarOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

time_t localTimeOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = calendarOf(year, month, day, hour, minute, second);
    // mktime normalises fields out of range: day 32 of month 1 becomes the first of February.
    return mktime(&t);
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : env_(new ScopedEnv) {
    env_->set("TZ", zone);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    env_.reset();  // TZ as it was, before the C library reads it again
    tzset();
}

}  // namespace testutil
