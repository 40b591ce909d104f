// The journal: every batch the receiver hands over is written to it at once (one write per
// batch, into the page cache, which outlives the process), and every rotator keeps a slot in
// it that says how far its stream has reached the files. After any end of the process,
// recovery at the next start writes what the journal holds and the files do not.
//
// Files of one generation (one run) below <output directory>/.journal/ — see JournalFormat.h.
// Segments wholly below the horizon (every message before it is in its files) are used again
// or removed (SegmentRing.h), so the journal holds about what is not yet written, plus a
// segment.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/MessageBatch.h"
#include "core/Reporter.h"
#include "core/platform.h"
#include "journal/JournalFormat.h"
#include "journal/JournalState.h"
#include "journal/SegmentRing.h"

class Journal : public BatchRecorder {
  public:
    // The journal directory below an output directory.
    static std::string directoryOf(const std::string& outputDirectory);
    // Makes the journal directory, or makes sure the one there is the server's own: a
    // directory (a link to one on another disk is fine) of the server's user that no one
    // else may write in. Anything else there is set aside as .journal.refused.<time>, with a
    // line on standard error, and a new one made: nobody else's journal is ever replayed.
    static std::error_code prepareDirectory(const std::string& outputDirectory, Reporter& reporter);

    // Starts a new generation, after every one that is there, its segments shaped for the file
    // system that holds it (SegmentRing::shapeFor). On failure the server runs without a
    // journal (the error says why).
    static std::unique_ptr<Journal> start(const std::string& outputDirectory,
                                          const JournalSettings& settings, Reporter& reporter,
                                          std::error_code& error);
    // An existing generation, for recovery: its slots are written as recovery goes on, so
    // that a recovery cut short is taken up where it stopped.
    // `freshState`: the state file there is not to be believed (foreign); it is begun anew.
    static std::unique_ptr<Journal> reopen(const std::string& outputDirectory, uint64_t generation,
                                           Reporter& reporter, std::error_code& error,
                                           bool freshState = false);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    uint64_t generation() const { return generation_; }

    // Gives the batch its ids and writes it as one record; true when it was recorded. One
    // caller at a time (the incoming list's producers take turns). When it cannot write (a
    // full disk, and no spare segment left), that is reported once and the batches after it
    // are not recorded (false); the ids go on, and a later batch tries again, at most once a
    // second: once it can write, that is reported once, and the next segment names where the
    // stretch not recorded began.
    bool write(MessageBatch& batch) override;
    // Out of room now: from any thread. (A reopened or discarded journal is not.)
    bool outOfService() const override { return outOfService_.load(std::memory_order_acquire); }
    // Out of room, it tries again as the next batch would (at most once a second), so that
    // it comes back, and says so, when the disk has room again also while no batch comes:
    // the dispatcher's thread asks about once a second through the incoming list.
    void tryAgain() override;
    // It records batches now (a reopened or discarded journal does not).
    bool recording() const { return writing_; }
    // How long after a write it could not make it tries again (a second; tests take less).
    void retryEvery(int64_t ms) { retryEveryMs_ = ms; }
    // The journal is short of room (its series is long, or it could not make its spares
    // ready): it would have the dispatcher write the lines of every message below this id, so
    // that it can use their segments again. While it cannot write at all, every line (nothing
    // is recorded); after that, those of the stretch it did not record. 0: no need. From any
    // thread.
    uint64_t horizonWanted() const { return horizonWanted_.load(std::memory_order_relaxed); }
    // The id the next message will get.
    uint64_t nextId() const { return nextId_; }

    // Slots, from the dispatcher's thread: the slot of a rotator (in a reopened generation,
    // the one it had). -1: the state file cannot hold it.
    int openSlot(const std::string& identity);
    void writeSlot(int slot, const SlotState& state);

    // Every message with an id below `horizon` is in its files (or never will need to be).
    void setHorizon(uint64_t horizon) { horizon_.store(horizon, std::memory_order_release); }
    // fdatasync is on: the log files are synced before their lines leave the journal.
    bool syncing() const { return syncMs_ > 0; }
    // With syncing(): every recorded message with an id below this one is on the disk (the
    // sync that covers it is over). From any thread; synced() is notified each time it moves.
    //   batches 1..100 and 101..150 recorded, a sync, then 151..160 recorded: 151 until the
    //   next sync is over, 161 after it
    // It passes the messages of a stretch the journal did not record once a batch after the
    // stretch is recorded and synced, and says nothing of them: whoever answers for a message
    // goes by its batch's outcome (write()), and one not recorded by its files alone.
    //   101..150 not recorded (out of room), 151..160 recorded, a sync: 161, and 101..150
    //   are safe only once the files horizon passes them
    uint64_t durableId() const { return durableId_.load(std::memory_order_acquire); }
    platform::Wakeup& synced() { return synced_; }

    // A reload changed the groups: recovery of this generation replays under these from now
    // on. From the dispatcher's thread, once every buffer is written.
    std::error_code updateGroups(const std::map<std::string, std::string>& groups);
    // The day limits changed (a reload): recovery applies these to the messages from
    // day.fromId on. Limits the same as the last recorded are not recorded again; those only
    // messages below the horizon were received under are forgotten. From the dispatcher's
    // thread.
    std::error_code updateDayLimits(const DayLimitsFrom& day);
    // Filing by host name (see HostFiling): recovery of this generation replays by this from
    // now on; with `groups`, those too, in the same write. From the dispatcher's thread.
    std::error_code updateHostFiling(const HostFiling& filing,
                                     const std::map<std::string, std::string>* groups = nullptr);

    // The run ended with everything written: the generation's files go, from the directory
    // the journal was started in, even when it has been moved away since.
    void discard();

    // Whether the file (date, fileNo) of the log directory `directory` ("<output>/<name>/")
    // may end inside a line of a generation a recovery could not finish: that recovery's
    // next attempt completes the line there, so no other line may follow it in that file.
    bool lineCutIn(const std::string& directory, const std::string& date, int64_t fileNo) const;

  private:
    Journal(const std::string& outputDirectory, uint64_t generation, Reporter& reporter,
            const SegmentRing::Shape& shape = SegmentRing::Shape());

    const std::string outputDirectory_;
    const std::string directory_;
    const uint64_t generation_;
    Reporter& reporter_;
    // The output directory's identity, read when the journal is made: segments and the state
    // header name it. Declared in this order: the read sets the error (0: none).
    int identityError_ = 0;
    const journal::DirectoryIdentity directoryIdentity_;
    int directoryFd_;  // the journal's directory, wherever it is moved; -1: none

    // Segments: written by the producers only.
    SegmentRing ring_;
    uint64_t nextId_ = 1;
    bool writing_ = true;
    // Out of room for a while: the first id not recorded, and when to try again (steady ms).
    bool out_ = false;
    uint64_t unrecordedFrom_ = 0;
    int64_t retryAtMs_ = 0;
    int64_t retryEveryMs_ = 1000;
    std::atomic<bool> outOfService_{false};  // out_, for other threads
    uint64_t stretchEnd_ = 0;                // the first id recorded after a stretch not recorded
    std::atomic<uint64_t> horizonWanted_{0};
    // The id after the last recorded message, published after its record is in the mapping:
    // what the syncer finds here when it begins, its fdatasync covers.
    std::atomic<uint64_t> recordedEnd_{1};
    std::atomic<uint64_t> durableId_{1};
    platform::Wakeup synced_;
    std::vector<int> unsynced_;  // segments whose last sync failed; the syncer's own
    std::atomic<uint64_t> horizon_{0};
    // Synced, only the horizon of slots the disk holds may retire segments: after a power
    // cut the slots read back are those of the last sync.
    std::atomic<uint64_t> durableHorizon_{0};

    // Slots: written by the dispatcher only.
    int stateFd_ = -1;
    int slotCount_ = 0;
    std::vector<uint64_t> slotVersions_;
    std::map<std::string, int> slotOf_;  // identity -> slot, in a reopened generation
    std::set<std::string> cutLines_;     // see lineCutIn: "<directory><date>.<fileNo>"
    bool stateHeaded_ = true;            // the state file has its header (see JournalState.h)
    uint64_t stateHeaderVersion_ = 0;
    uint64_t stateCounted_ = 0;  // slots the header counts

    // fdatasync at most every syncMs, off the message path. The syncer takes the ring's lock
    // only to copy descriptors, never across an fdatasync: a new segment on the receiver's
    // thread waits for no disk. A segment left behind is synced once more by the syncer, then
    // closed (the ring hands it over).
    unsigned syncMs_ = 0;
    std::thread syncer_;
    platform::Event stopSyncer_;  // the stop wakes the syncer at once

    JournalSettings settings_;  // as the run file holds them
    std::error_code openGeneration(const JournalSettings& settings);
    std::error_code writeRun();
    // The next segment; a failure is reported and stops the journal's writing until a later
    // batch can write again.
    bool nextSegment(uint64_t firstId);
    void stopWriting(const std::string& path, const std::error_code& error, uint64_t firstId);
    // Out of room: whether the batch of `firstId` may be recorded (a new segment could be made
    // at last).
    bool writeAgain(uint64_t firstId);
    void syncLoop();
    void stopSyncing();
    void writeStateHeader();
};
