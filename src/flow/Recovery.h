// Recovery at start, on the dispatcher thread before it takes the first batch (the socket is
// read meanwhile, into a generation of its own): every generation of the journal that an
// earlier run left behind (it ended without its orderly stop) is replayed under that run's
// settings. Each rotator goes on where its slot says its stream stopped, entries the files
// already hold are passed over, and the rest is written with the normal cuts, so every
// message ends up in its files once, with the stamp of its reception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Reporter.h"
#include "core/platform.h"

class Archiver;

// What a recovery found: the generations of earlier runs and the messages replayed from them
// (those the files already held included).
struct RecoveryCounts {
    uint64_t generations = 0;
    uint64_t messages = 0;
};

// Returns the lines that could not be written; they stay in the journal for the next start.
// A damaged journal is read up to its first bad record; the rest is kept aside in files
// named damaged.* in the journal's directory, and its size reported.
// Roll-overs of the replay hand their past days to `archiver` (null: archived at once).
// Only generations before `before` are replayed: the running one (its own, started before the
// replay so that reception goes on meanwhile) is left alone.
// `startClock`, the clock of the start that recovers: once everything is replayed, the days the
// replayed streams were in that lie before its day are over, and their files are archived as
// a roll-over archives the day before (without it, nothing more is archived).
size_t recoverJournal(const std::string& outputDirectory, Reporter& reporter,
                      unsigned retrySeconds = 5, Archiver* archiver = nullptr,
                      uint64_t before = UINT64_MAX, RecoveryCounts* counts = nullptr,
                      const platform::Clock* startClock = nullptr);

// Whether the journal below `outputDirectory` holds a generation before `before`: an earlier
// run's, which recoverJournal would replay.
bool journalToReplay(const std::string& outputDirectory, uint64_t before = UINT64_MAX);
