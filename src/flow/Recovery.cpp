#include "flow/Recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "files/Archiver.h"
#include "files/LogFormat.h"
#include "files/LogRotator.h"
#include "flow/Dispatcher.h"
#include "journal/Journal.h"
#include "journal/JournalFormat.h"
#include "journal/JournalState.h"

namespace {

// The time of the record being replayed: what the lines and the passes see.
class ReplayClock : public platform::Clock {
  public:
    time_t now() const override { return now_.load(); }
    void set(time_t t) { now_.store(t); }

  private:
    std::atomic<time_t> now_{0};
};

// Moves what cannot be read out of the series: the bytes of `path` from `from` on into a
// file of their own, under a name no other damage can have taken (generations count from 1
// again after an orderly stop, so a name of the segment alone would come back). A segment's
// size is fixed and what was never written in it is zeros: those stay holes in the copy, so
// it takes no more disk than the damage. Reports the region: its size, where it went, and the
// good records it still held (not replayed: what follows damage cannot be placed).
//   "journal: 1200 bytes after the last good record kept aside in /logs/.journal/damaged.
//    0000000000000001-0000000000000001.seg.2 (it holds 4 good records of 12 messages)"
void keepAside(const std::string& directory, const std::string& name, uint64_t from,
               size_t itemSize, Reporter& reporter) {
    const std::string path = directory + name;
    const int fd = journal::openOwned(path, O_RDONLY);
    std::string aside = directory + "damaged." + name;
    int out = -1;
    for (int n = 1; fd >= 0 && out < 0 && n <= 100000; ++n) {
        out = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno != EEXIST) break;
        if (out < 0) aside = directory + "damaged." + name + "." + std::to_string(n);
    }
    uint64_t copied = 0;
    std::string bytes;
    if (out >= 0 && lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0) {
        static const char zeros[65536] = {};
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            const size_t got = static_cast<size_t>(n);
            if (std::memcmp(buf, zeros, got) != 0 &&
                pwrite(out, buf, got, static_cast<off_t>(copied)) != n)
                break;
            bytes.append(buf, got);
            copied += got;
        }
        if (ftruncate(out, static_cast<off_t>(copied)) != 0) copied = 0;
    }
    if (out >= 0) close(out);
    if (fd >= 0) close(fd);
    if (from == 0) unlink(path.c_str());  // the whole file is out of the series
    if (copied == 0) return;
    const journal::RecordCount held = journal::countRecords(bytes.data(), bytes.size(), itemSize);
    reporter.problem("journal: " + std::to_string(copied) +
                     " bytes after the last good record kept aside in " + aside + " (it holds " +
                     std::to_string(held.records) + " good records of " +
                     std::to_string(held.messages) + " messages)");
}

// The days the replayed streams were in, by log directory (where each began and ended, and
// the day of its last file; a day between them was archived by the replay's own roll-over),
// and the directories that still have lines in the journal (their days are not over).
struct ReplayEnds {
    std::set<std::pair<std::string, std::string>> days;  // (directory, ddmmYYYY)
    std::set<std::string> unfinished;
};

size_t recoverGeneration(const std::string& outputDirectory, uint64_t generation,
                         const std::vector<uint64_t>& seqs, Reporter& reporter,
                         unsigned retrySeconds, Archiver* archiver, RecoveryCounts* counts,
                         ReplayEnds& ends) {
    const std::string directory = Journal::directoryOf(outputDirectory);
    JournalSettings run;
    const bool settingsGood = journal::readSettings(directory + journal::runName(generation), run);
    journal::DirectoryIdentity here;
    const bool dirKnown = journal::directoryIdentity(outputDirectory, here);
    // Read before recovery writes its own slots into the file.
    const std::string statePath = directory + journal::stateName(generation);
    std::map<std::string, SlotState> slots = journal::readSlots(statePath);
    const SlotFile state = SlotFile::read(statePath);
    const journal::StateOwner owner = journal::stateOwner(outputDirectory, generation);
    const bool foreignState = state.foreign(owner);
    if (foreignState) slots.clear();
    // Without the settings the lines cannot be made as that run made them: every segment is
    // kept aside.
    if (!settingsGood && !seqs.empty())
        reporter.problem("journal: the settings file " + directory + journal::runName(generation) +
                         " is damaged or missing; the generation is not replayed");
    if (settingsGood && !seqs.empty()) {
        const std::string damage = state.damage(run.version >= journal::kVersion, owner);
        if (!damage.empty())
            reporter.problem("journal: the state file " + statePath + " " + damage +
                             "; where those files stand is found from their content");
    }
    std::error_code error;
    std::unique_ptr<Journal> journal =
        Journal::reopen(outputDirectory, generation, reporter, error, foreignState);
    if (!journal) {
        reporter.problem("journal: cannot open generation " + std::to_string(generation) + " in " +
                         directory + ": " + error.message());
        return 0;
    }
    settings replay;
    replay.outputdir = outputDirectory;
    replay.logfilesize = run.cutSize;
    replay.raw = run.raw;
    replay.mymap = run.groups;
    if (run.hostFilingRecorded) replay.directoryRules = run.hostFiling.rules;
    replay.journal = journal.get();
    replay.archiver = archiver;
    ReplayClock clock;
    replay.reporter = &reporter;
    replay.clock = &clock;
    Dispatcher dispatcher(replay);
    dispatcher.replayFrom(slots);
    dispatcher.replayDayLimits(run.dayLimits);
    if (run.hostFilingRecorded) dispatcher.replayHostFiling(run.hostFiling);

    uint64_t expected = 0;
    size_t next = 0;
    for (; settingsGood && dirKnown && next < seqs.size(); ++next) {
        const std::string name = journal::segmentName(generation, seqs[next]);
        journal::SegmentReader reader(directory + name, generation, seqs[next], here);
        // A segment may follow a stretch the run could not record, when its header says so.
        if (!reader.headerGood() ||
            (expected != 0 && reader.firstId() != expected &&
             !(reader.unrecordedFrom() == expected && reader.firstId() > expected)))
            break;
        MessageBatch batch;
        journal::SegmentReader::Next got;
        while ((got = reader.next(batch)) == journal::SegmentReader::Next::Record) {
            clock.set(batch.received);
            dispatcher.dispatch(batch, batch.received);
            if (counts) counts->messages += batch.size();
        }
        if (got == journal::SegmentReader::Next::Damage) {
            keepAside(directory, name, reader.damageOffset(), reader.itemSize(), reporter);
            ++next;
            break;
        }
        expected = reader.nextId();
    }
    // Whatever follows the damage cannot go on from it.
    for (; next < seqs.size(); ++next) {
        const std::string name = journal::segmentName(generation, seqs[next]);
        journal::SegmentReader reader(directory + name, generation, seqs[next], here);
        keepAside(directory, name, 0, reader.itemSize(), reporter);
    }

    const size_t left = dispatcher.flushAll(retrySeconds);
    for (const LogRotator* r : dispatcher.rotators()) {
        if (r->unwrittenLines() > 0) ends.unfinished.insert(r->directory());
        ends.days.emplace(r->directory(), r->startDate());
        ends.days.emplace(r->directory(), r->entryDate());
        ends.days.emplace(r->directory(), r->currentFileDate());
    }
    if (left == 0) {
        journal->discard();
    } else {
        reporter.problem("journal: " + std::to_string(left) +
                         " lines of an earlier run could not be written; they stay in the "
                         "journal for the next start");
    }
    return left;
}

// The days the replay left behind, once every generation is written: a day before the start's
// is over, and its files are archived as a roll-over archives the day before (a directory
// whose lines are not all written yet keeps its days).
//   Lines of 11 December replayed by a start on 13 December: the directory's files of
//   11 December are archived; those of 13 December (the start's day) go on.
void archivePastDays(const ReplayEnds& ends, const std::string& today, Archiver* archiver,
                     Reporter& reporter) {
    long todayNumber = 0;
    if (!logformat::dayNumber(today, todayNumber)) return;
    std::unique_ptr<Archiver> inlineArchiver;
    for (const auto& end : ends.days) {
        long day = 0;
        if (ends.unfinished.count(end.first) || !logformat::dayNumber(end.second, day) ||
            day >= todayNumber)
            continue;
        if (!archiver) {
            ArchiverSettings inSameThread;
            inSameThread.ownThread = false;
            inlineArchiver.reset(new Archiver(reporter, inSameThread));
            archiver = inlineArchiver.get();
        }
        archiver->archive(end.first, end.second);
    }
}

}  // namespace

size_t recoverJournal(const std::string& outputDirectory, Reporter& reporter, unsigned retrySeconds,
                      Archiver* archiver, uint64_t before, RecoveryCounts* counts,
                      const platform::Clock* startClock) {
    const std::string directory = Journal::directoryOf(outputDirectory);
    if (!platform::pathStatus(directory).exists) return 0;
    if (std::error_code error = Journal::prepareDirectory(outputDirectory, reporter)) {
        reporter.problem("journal: cannot use " + directory + ": " + error.message());
        return 0;
    }
    std::vector<std::string> names;
    if (platform::listDirectory(directory, names)) return 0;
    std::map<uint64_t, std::vector<uint64_t>> generations;
    for (const std::string& name : names) {
        uint64_t generation = 0, seq = 0;
        if (journal::parseSegmentName(name, generation, seq)) {
            if (generation < before) generations[generation].push_back(seq);
        } else if (journal::parseRunName(name, generation)) {
            if (generation < before) generations[generation];
        }
    }
    size_t left = 0;
    ReplayEnds ends;
    for (auto& generation : generations) {
        std::sort(generation.second.begin(), generation.second.end());
        if (counts) ++counts->generations;
        left += recoverGeneration(outputDirectory, generation.first, generation.second, reporter,
                                  retrySeconds, archiver, counts, ends);
    }
    if (startClock)
        archivePastDays(ends, logformat::formatDate(platform::localTime(startClock->now())),
                        archiver, reporter);
    return left;
}

bool journalToReplay(const std::string& outputDirectory, uint64_t before) {
    std::vector<std::string> names;
    if (platform::listDirectory(Journal::directoryOf(outputDirectory), names)) return false;
    for (const std::string& name : names) {
        uint64_t generation = 0, seq = 0;
        if ((journal::parseSegmentName(name, generation, seq) ||
             journal::parseRunName(name, generation)) &&
            generation < before)
            return true;
    }
    return false;
}
