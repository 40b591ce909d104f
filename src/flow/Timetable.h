// What the dispatcher thread does on a timetable besides the write passes: the statistics
// file every interval (and when asked), and the keep-alive of the service manager's watchdog.
// Neither wakes the thread when it is not asked for.
//   Statistics every 10 s, watchdog interval 20 s: the file at the start and every 10 s, the
//   keep-alive at the start and every 10 s; the thread may sleep until the sooner of the two.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Statistics.h"
#include "flow/DispatcherSettings.h"

class Timetable {
  public:
    // A time that never comes.
    static constexpr int64_t kNever = INT64_MAX;
    // The shorter of a wait in milliseconds (-1: without end) and the time until `untilMs`
    // (kNever: never; a time already past: 0).
    static int shorterWait(int wait, int64_t untilMs);

    // Adds the dispatcher's own figures to a snapshot (Dispatcher::gather).
    using Gather = std::function<void(StatsSnapshot&)>;

    // Its items from the settings: the statistics file and its interval, the watchdog's
    // interval, the requests (SIGUSR1's "the statistics now"); problems go to the settings'
    // reporter. The first statistics file and the first keep-alive are due at `nowMs` (the
    // monotonic clock, as for every time below): zeros and the start time.
    Timetable(const settings& s, Gather gatherDispatcher, int64_t nowMs);
    // Does what is due at `nowMs`; returns how long the loop may sleep before the next item
    // (-1: no item).
    int run(int64_t nowMs);
    // A reload at `nowMs`: this file (none when "") every this many seconds from then on, the
    // first one due at once.
    void change(const std::string& file, unsigned intervalSeconds, int64_t nowMs);
    // Writes the statistics file now (when there is one): the dispatcher's figures and the
    // other threads'.
    void writeStats();

  private:
    const settings& s_;
    Gather gatherDispatcher_;
    std::unique_ptr<StatsFile> file_;
    int64_t statsEveryMs_ = 0;
    int64_t nextStatsMs_ = kNever;
    int64_t keepAliveEveryMs_ = 0;
    int64_t nextKeepAliveMs_ = kNever;
};
