// The dispatcher: hands every message to the rotator of its group, runs the due write passes,
// and at the end of the run writes every buffer. Runs on one thread and owns the rotators,
// their context (clock, memory bound, reporter) and the table of senders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "files/LogRotator.h"
#include "files/MemoryBound.h"
#include "flow/IncomingList.h"

// What other threads ask of the dispatcher thread; it looks when it wakes (the incoming list's
// poke() wakes it).
struct DispatcherRequests {
    std::atomic<bool> writeNow{false};    // every buffer to its files now (SIGHUP)
    std::atomic<bool> writeStats{false};  // the statistics file now (SIGUSR1)
    // A reload of config.xml: the groups, the echo and the statistics file from now on, set
    // under the mutex before `reconfigure` is raised.
    std::atomic<bool> reconfigure{false};
    std::mutex reloadMutex;
    std::map<std::string, std::string> groups;
    bool output = false;
    std::string statsFile;  // "": none
    unsigned statsIntervalSeconds = 10;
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
    std::string outputdir;
    int logfilesize = 0;
    bool raw = false;
    bool output = false;

    // Beyond the record: where the thread reports and reads the time, what it writes beside
    // the files, and what it is asked.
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

class Dispatcher {
  public:
    Dispatcher(const settings& s, Reporter& reporter,
               const platform::Clock& clock = platform::systemClock(),
               uint64_t memoryBoundBytes = MemoryBound::defaultBytes());
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Every message of the batch, stamped `now`. A directory that cannot be made or listed
    // holds up only its own rotator (see LogRotator::failure()).
    void dispatch(const MessageBatch& batch, time_t now);
    void dispatch(time_t now, const SenderAddress& address, const char* text, size_t length) {
        dispatch(now, 0, address, text, length);
    }
    // An IPv4 sender, its address in network byte order.
    void dispatch(time_t now, uint32_t ipv4, const char* text, size_t length) {
        dispatch(now, 0, ipv4Address(ipv4), text, length);
    }
    void dispatch(time_t now, uint64_t id, const SenderAddress& address, const char* text,
                  size_t length) {
        dispatchOne(now, context_.clock.steadyMs(), id, address, text, length);
    }
    // Recovery: from now on rotators are made to go on where these slots say their streams
    // stopped, and entries the files already hold are passed over.
    void replayFrom(const std::map<std::string, SlotState>& slots) { resume_ = &slots; }
    // Rounds: from now on the write-outs and passes of one round write about `bytes` at the
    // most; what is left waits for the next round. Without this, no limit (recovery, tests).
    void limitWritesPerRound(int64_t bytes) { context_.round.limit(bytes); }
    // A round begins: the budget is whole again, and the write-outs left by the last rounds
    // are done first, as far as it goes.
    void beginRound(time_t now);
    // Writes wait for a round: the thread should not sleep long.
    bool writesLeft() const { return context_.round.writesLeft(); }
    // While idle: the due passes of the rotators that hold lines.
    void idlePasses(time_t now);
    // Writes every buffer (retrying for up to `retrySeconds`); returns the lines left unwritten.
    size_t flushAll(unsigned retrySeconds);
    // The operator's "write now": every buffer that holds lines gets its pass at once.
    void writeNow(time_t now);
    // A reload: every buffer is written, then senders go to the groups of this map.
    void regroup(const std::map<std::string, std::string>& groups, time_t now);
    // A reload: the echo of every message on standard output, on or off.
    void setEcho(bool on) { echo_ = on; }
    bool holdsLines() const { return bound_.unwritten() > 0; }

    // Adds the dispatcher's figures to the snapshot: its senders (by address), rotators,
    // buffers and what their writes and archiving did.
    void gather(StatsSnapshot& snapshot) const;

    // The dispatcher went `ms` from one look at the incoming list to the next.
    void notePause(int64_t ms) {
        if (ms > longestPauseMs_) longestPauseMs_ = ms;
    }

    size_t rotatorCount() const { return myLogRotatorList.size(); }
    const std::vector<LogRotator*>& rotators() const { return myLogRotatorList; }
    const MemoryBound& memoryBound() const { return bound_; }

  private:
    // One slot of the open-addressing table of senders: everything a message needs in one
    // aligned pair of cache lines, so the cost per message stays flat with thousands of
    // senders.
    struct alignas(64) Sender {
        // What every message needs, in the first cache line (the text of an address of up to
        // 39 bytes; a link-local one's interface name may reach into the second)...
        SenderAddress address{};
        LogRotator* rotator = nullptr;
        uint8_t textLength = 0;        // 0: free slot
        char text[kAddressTextMax]{};  // "255.255.255.255", IPv6 text, "fe80::1%eth0"
        // ...and its figures for the statistics in the second, which the processor fetches
        // with the first.
        uint64_t datagrams = 0;  // empty ones included
        time_t lastSeen = 0;
    };
    static_assert(sizeof(Sender) == 128, "a sender slot is two cache lines");
    const settings& settings_;
    MemoryBound bound_;
    RotatorContext context_;
    std::map<std::string, std::string> groups_;  // sender address -> group name
    bool echo_;
    std::vector<LogRotator*> myLogRotatorList;  // in order of creation
    std::unordered_map<std::string, LogRotator*> byIdentity_;
    std::vector<Sender> senders_ = std::vector<Sender>(1024);
    size_t senderCount_ = 0;
    time_t earliestWrite_ = 0;         // no later than the oldest last write of any rotator
    int64_t earliestWriteSteady_ = 0;  // the same on the steady clock
    std::string echoLine_;
    time_t lastPressurePass_ = -1;
    time_t lastHorizon_ = -1;
    const std::map<std::string, SlotState>* resume_ = nullptr;
    int64_t longestPauseMs_ = 0;

    Sender& senderOf(const SenderAddress& address);
    Sender& slotOf(const SenderAddress& address);
    size_t homeSlot(const SenderAddress& address) const;
    LogRotator* rotatorFor(const std::string& group);
    void dispatchOne(time_t now, int64_t steadyNow, uint64_t id, const SenderAddress& address,
                     const char* text, size_t length);
    bool anyPassDue(time_t now, int64_t steadyNow) const;
    void noteLastWrite(const LogRotator& r);
    void runDuePasses(time_t now, bool onlyWithLines);
    void relieveMemoryPressure(time_t now);
    void publishHorizon(time_t now);
};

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
