// The dispatcher thread: takes batches from the incoming list as they come and hands them to
// the dispatcher, runs its timetable (the statistics file, the watchdog's keep-alive), answers
// the requests of other threads (SIGHUP's write-out and reload, SIGUSR1), and at the end of
// the run writes every buffer.
#pragma once

#include "core/platform.h"
#include "flow/DispatcherSettings.h"

// A run of the dispatcher thread: the settings record it is handed, and how the run ended.
struct DispatcherRun {
    explicit DispatcherRun(const settings& handed) : s(handed) {}
    const settings& s;
    // 0, or 1 when lines were left unwritten at the stop (they stay in the journal); read once
    // the thread is joined.
    int exitStatus = 0;
    // Raised as the thread ends (the main thread waits for it beside the signals).
    platform::Event finished;
};

// Thread start routine; ptr: DispatcherRun*. Takes batches from the incoming list as they come
// until the list is closed and empty, then writes every buffer.
void* logrotate(void* ptr);
