/*
 * Schedules the dispatcher thread's timed side jobs, the watchdog keep-alive and the statistics
 * file, as due times on the monotonic clock; run does what is due and returns the sleep until the
 * next job, and kNever marks a job that is off.
 */
#include "flow/Timetable.h"

#include <algorithm>
#include <utility>

#include "core/ServiceNotify.h"
#include "core/Version.h"

int Timetable::shorterWait(int wait, int64_t untilMs) {
    if (untilMs == kNever) return wait;
    // The time is clamped to 0..2^30 ms: wait -1 with untilMs 250 gives 250, and wait 100 with a
    // past time gives 0.
    const int until = static_cast<int>(std::min<int64_t>(std::max<int64_t>(untilMs, 0), 1 << 30));
    return wait < 0 ? until : std::min(wait, until);
}

Timetable::Timetable(const settings& s, Gather gatherDispatcher, int64_t nowMs)
    : s_(s), gatherDispatcher_(std::move(gatherDispatcher)) {
    if (s.stats && !s.stats->file.empty()) {
        file_.reset(new StatsFile(s.stats->file, *s.reporter));
        statsEveryMs_ = static_cast<int64_t>(s.stats->intervalSeconds) * 1000;
        nextStatsMs_ = nowMs;  // the first file at the start: zeros and the start time
    }
    if (s.watchdogMs > 0) {
        // The keep-alive runs at half the watchdog interval, at least 1 ms, so watchdogMs 20000
        // gives one every 10000 ms.
        keepAliveEveryMs_ = std::max<int64_t>(s.watchdogMs / 2, 1);
        nextKeepAliveMs_ = nowMs;
    }
}

int Timetable::run(int64_t nowMs) {
    if (nowMs >= nextKeepAliveMs_) {
        service::notify("WATCHDOG=1");
        nextKeepAliveMs_ = nowMs + keepAliveEveryMs_;
    }
    // The relaxed load skips the exchange when nothing is pending; the exchange clears the flag,
    // so one request is served once.
    const bool asked = s_.requests && s_.requests->writeStats.load(std::memory_order_relaxed) &&
                       s_.requests->writeStats.exchange(false);
    if (file_ && (asked || nowMs >= nextStatsMs_)) {
        writeStats();
        // The next due time counts from now, not from the missed one, so a late run brings no
        // burst of files.
        nextStatsMs_ = nowMs + statsEveryMs_;
    }
    int wait = -1;
    if (nextKeepAliveMs_ != kNever) wait = shorterWait(wait, nextKeepAliveMs_ - nowMs);
    if (nextStatsMs_ != kNever) wait = shorterWait(wait, nextStatsMs_ - nowMs);
    return wait;
}

void Timetable::change(const std::string& file, unsigned intervalSeconds, int64_t nowMs) {
    if (!s_.stats || file.empty()) {
        file_.reset();
        nextStatsMs_ = kNever;
        return;
    }
    // A reload with the same path keeps the open StatsFile.
    if (!file_ || file_->path() != file) file_.reset(new StatsFile(file, *s_.reporter));
    statsEveryMs_ = static_cast<int64_t>(intervalSeconds) * 1000;
    nextStatsMs_ = nowMs;
}

void Timetable::writeStats() {
    if (!file_) return;
    StatsSnapshot snapshot;
    // A negative start time is written as 0.
    snapshot.startTime = static_cast<uint64_t>(std::max<int64_t>(s_.stats->startTime, 0));
    if (s_.stats->gatherOthers) s_.stats->gatherOthers(snapshot);
    if (gatherDispatcher_) gatherDispatcher_(snapshot);
    file_->write(prometheusText(snapshot, kVersion));
}
