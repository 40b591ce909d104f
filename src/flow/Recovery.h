// Recovery at start, before the socket is read: every generation of the journal that an
// earlier run left behind (it ended without its orderly stop) is replayed under that run's
// settings. Each rotator goes on where its slot says its stream stopped, entries the files
// already hold are passed over, and the rest is written with the normal cuts, so every
// message ends up in its files once, with the stamp of its reception.
#pragma once

#include <cstddef>
#include <string>

#include "core/Reporter.h"

class Archiver;

// Returns the lines that could not be written; they stay in the journal for the next start.
// A damaged journal is read up to its first bad record; the rest is kept aside in files
// named damaged.* in the journal's directory, and its size reported.
// Roll-overs of the replay hand their past days to `archiver` (null: archived at once).
size_t recoverJournal(const std::string& outputDirectory, Reporter& reporter,
                      unsigned retrySeconds = 5, Archiver* archiver = nullptr);
