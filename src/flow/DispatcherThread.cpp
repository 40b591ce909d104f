#include "flow/DispatcherThread.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/MessageBatch.h"
#include "core/ServiceNotify.h"
#include "files/Archiver.h"
#include "flow/Dispatcher.h"
#include "flow/Timetable.h"

namespace {
// Lines held while idle reach their files when their pass falls due: the dispatcher wakes
// once a second to look, and not at all while nothing is held (nor the journal out of room).
constexpr int kIdleLookMs = 1000;
constexpr unsigned kBusyGatherMs = 1;
// What one round writes at the most before the thread looks at the list again (one write
// that starts within it goes on to its end): about one buffer of the default cut size, some
// 10 to 20 ms on an ordinary disk's page cache.
constexpr int64_t kRoundWriteBytes = 4 << 20;

int runDispatcher(const settings& s) {
    Reporter& reporter = *s.reporter;
    Dispatcher dispatcher(s);
    dispatcher.limitWritesPerRound(kRoundWriteBytes);
    dispatcher.takeTurnsWhenWritesFail();
    Timetable timetable(
        s, [&dispatcher](StatsSnapshot& snapshot) { dispatcher.gather(snapshot); },
        platform::monotonicMs());
    if (s.beforeFirstBatch) {
        timetable.run(platform::monotonicMs());
        s.beforeFirstBatch();
        // The file shows at once that it is over.
        if (s.requests) s.requests->writeStats.store(true);
    }
    std::vector<MessageBatch> batches;
    bool busy = false;
    // Since the last look at the list: what arrives meanwhile waits there.
    int64_t lookedAt = platform::monotonicMs();
    // SIGHUP's "every buffer now" covers what was read before it and still waits in the list
    // too, so it is done once the batches there are dispatched: those read while an earlier
    // run's journal was replayed, say, are all in the list when the first batches are taken.
    bool writeNowDue = false;
    for (;;) {
        if (s.requests && s.requests->writeNow.exchange(false)) writeNowDue = true;
        if (s.requests && s.requests->reconfigure.exchange(false)) {
            std::lock_guard<std::mutex> lock(s.requests->reloadMutex);
            dispatcher.regroup(s.requests->groups, s.clock->now(), &s.requests->rules);
            dispatcher.setEcho(s.requests->output);
            dispatcher.setLimits(s.requests->limits);
            timetable.change(s.requests->statsFile, s.requests->statsIntervalSeconds,
                             platform::monotonicMs());
        }
        const int untilDue = timetable.run(platform::monotonicMs());
        // While messages keep coming, a millisecond's batches are taken at one wake-up rather
        // than each waking the thread (a futex and two context switches each); once a
        // millisecond brings nothing, the thread sleeps until the next batch or the next item
        // of its timetable.
        dispatcher.notePause(platform::monotonicMs() - lookedAt);
        if (busy) platform::sleepMs(kBusyGatherMs);
        // A journal out of room is looked after as held lines are: see below.
        const bool look = dispatcher.holdsLines() || s.messageBuffer->journalOut();
        const int timeout = busy || writeNowDue ? 0
                                                : Timetable::shorterWait(
                                                      look ? kIdleLookMs : -1,
                                                      untilDue < 0 ? Timetable::kNever : untilDue);
        const bool taken = s.messageBuffer->waitBatches(batches, timeout);
        lookedAt = platform::monotonicMs();
        const time_t now = s.clock->now();
        dispatcher.beginRound(now);
        if (taken) {
            // Lines carry the second their datagrams were received in; a batch that did not
            // come through the receiver gets one reading for all that came at once.
            for (const MessageBatch& batch : batches)
                dispatcher.dispatch(batch, batch.received != 0 ? batch.received : now);
        }
        if (writeNowDue) {
            dispatcher.writeNow(now);
            writeNowDue = false;
        }
        if (taken) {
            busy = true;
            continue;
        }
        if (s.messageBuffer->finished()) break;
        dispatcher.idlePasses(now);
        // Out of room, the journal tries again at the next batch; while none comes, here, so
        // that its line "writing ... again" comes within a second or so of the room, not with
        // the next message, perhaps hours later.
        s.messageBuffer->tendJournal();
        // Writes left for the next round: it comes after a millisecond, not after a sleep.
        busy = dispatcher.writesLeft();
    }
    const size_t left = dispatcher.flushAll(5);
    // The archives handed over are finished, so that the last figures count them. A long
    // backlog of them keeps the service manager told that the stop goes on.
    if (s.archiver) {
        s.archiver->finish(
            [] { service::notify("STATUS=Finishing the archives\nEXTEND_TIMEOUT_USEC=30000000"); });
    }
    // The last figures of the run: every datagram the receiver read is counted and written.
    timetable.writeStats();
    if (left) {
        reporter.problem(std::to_string(left) + " lines could not be written");
        return 1;
    }
    return 0;
}
}  // namespace

void* logrotate(void* ptr) {
    DispatcherRun* run = static_cast<DispatcherRun*>(ptr);
    platform::nameThisThread("dispatcher");
    platform::raiseThisThreadPriority();
    run->exitStatus = runDispatcher(run->s);
    run->finished.raise();
    return nullptr;
}
