// The records the main thread hands to the dispatcher: `settings` (what it runs with), the
// requests other threads raise while it runs (SIGHUP's write-out and reload, SIGUSR1's
// statistics file), and the statistics file of the run. Records only: the dispatcher
// (flow/Dispatcher.h), its timetable (flow/Timetable.h) and its thread
// (flow/DispatcherThread.h) each read what they need of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/DirectoryRules.h"
#include "core/Limits.h"
#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "flow/IncomingList.h"

class Archiver;
class Journal;

// What other threads ask of the dispatcher thread; it looks when it wakes (the incoming list's
// poke() wakes it).
struct DispatcherRequests {
    std::atomic<bool> writeNow{false};    // every buffer to its files now (SIGHUP)
    std::atomic<bool> writeStats{false};  // the statistics file now (SIGUSR1)
    // A reload of config.xml: the groups, the directory rules, the echo and the statistics
    // file from now on, set under the mutex before `reconfigure` is raised.
    std::atomic<bool> reconfigure{false};
    std::mutex reloadMutex;
    std::map<std::string, std::string> groups;
    DirectoryRules rules;
    bool output = false;
    std::string statsFile;  // "": none
    unsigned statsIntervalSeconds = 10;
    Limits limits;  // directory_day_mb and stats_max_senders (the rates are the receivers')
};

// The statistics file of a run, written by the dispatcher thread: it owns most of the figures
// (the senders, the rotators, the buffers), and the others are counts any thread may read.
struct StatsSettings {
    std::string file;  // "": no statistics file
    unsigned intervalSeconds = 10;
    int64_t startTime = 0;  // Unix time
    // Adds the figures other threads keep (the receiver's) to the snapshot.
    std::function<void(StatsSnapshot&)> gatherOthers;
};

// What the main thread hands to the dispatcher thread.
struct settings {
    IncomingList* messageBuffer = nullptr;
    std::map<std::string, std::string> mymap;  // sender address -> group name
    DirectoryRules directoryRules;             // directory_by and the rest, with host groups
    std::string outputdir;
    int logfilesize = 0;
    bool raw = false;
    bool output = false;
    // directory_day_mb of each directory, and stats_max_senders.
    Limits limits;

    // Beyond the record: where the dispatcher reports (its echo lines too) and reads the
    // time, what it writes beside the files, and what it is asked.
    Reporter* reporter = &Reporter::standard();
    const platform::Clock* clock = &platform::systemClock();
    Journal* journal = nullptr;
    // Where roll-overs hand past days; null: each rotator archives at once, in this thread.
    Archiver* archiver = nullptr;
    DispatcherRequests* requests = nullptr;
    const StatsSettings* stats = nullptr;
    // The service manager's watchdog interval: the thread tells it that it is alive at least
    // twice in each. 0: no watchdog.
    int64_t watchdogMs = 0;
    // Runs on the thread once, after the first statistics file and before the first batch is
    // taken: the replay of what earlier runs left in the journal, while the receivers queue
    // what comes meanwhile. Per sender the replayed lines thus come before the new ones.
    std::function<void()> beforeFirstBatch;
};
