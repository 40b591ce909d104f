// The dispatcher: hands every message to the rotator of its group, runs the due write passes,
// and at the end of the run writes every buffer. Runs on one thread (flow/DispatcherThread.h,
// or recovery's) and owns the rotators, their context (clock, memory bound, reporter) and the
// table of senders.
//
// A message's directory, by directory_by:
//   address   its sender's group (`ip`), else the sender's address.
//   hostname  the HOSTNAME field of its header (core/HostField.h), tried in this order:
//               1. a group that takes the name: by its `host`, or, for a name that is an
//                  address, by its `ip` (flow/HostRules.h);
//               2. the name's own directory, unless something that is no directory has its
//                  place in the output directory ("taken"), or its sender address has opened
//                  hostnames_per_address new names that day ("capped", flow/HostTally.h);
//               3. as by address: no header or no name, a name refused (".."), taken or
//                  capped.
//             A relay at 192.0.2.1 forwarding for gw1 and for a device without a name:
//               "<13>Dec  3 09:05:01 gw1 sshd[42]: x"  -> gw1/
//               "<13>Dec  3 09:05:01 sshd[42]: x"      -> 192.0.2.1/
// Either way each line carries its sender's address, so a line filed by name still says
// which relay delivered it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Address.h"
#include "core/DirectoryRules.h"
#include "core/MessageBatch.h"
#include "core/Statistics.h"
#include "files/LogRotator.h"
#include "files/MemoryBound.h"
#include "flow/DispatcherSettings.h"
#include "flow/HostRules.h"
#include "flow/HostTally.h"
#include "journal/JournalState.h"

class Dispatcher {
  public:
    // Reports to, and reads the time from, the record's reporter and clock.
    explicit Dispatcher(const settings& s, uint64_t memoryBoundBytes = MemoryBound::defaultBytes());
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
    // From now on a rotator whose write fails (a full disk) waits for the dispatcher's turns,
    // which write each such rotator in turn, the small backlogs first (see WriteRound). With
    // rounds only; without this, each rotator tries again by itself (recovery, tests).
    void takeTurnsWhenWritesFail() { context_.round.takeTurns(true); }
    // A round begins: the budget is whole again, and the write-outs left by the last rounds
    // are done first, as far as it goes.
    void beginRound(time_t now);
    // Writes wait for a round: the thread should not sleep long.
    bool writesLeft() const {
        return context_.round.writesLeft() || (context_.round.anyStalled() && nextTurnMs_ == 0);
    }
    // While idle: the due passes of the rotators that hold lines.
    void idlePasses(time_t now);
    // Writes every buffer (retrying for up to `retrySeconds`); returns the lines left unwritten.
    size_t flushAll(unsigned retrySeconds);
    // The operator's "write now": every buffer that holds lines gets its pass at once.
    void writeNow(time_t now);
    // A reload: every buffer is written, then senders go to the groups of this map, and with
    // `rules` messages to directories by those (null: as before).
    void regroup(const std::map<std::string, std::string>& groups, time_t now,
                 const DirectoryRules* rules = nullptr);
    // Recovery of a run that filed by host name (the settings record holds its rules): the
    // messages before the rules began are passed over when they were all in their files then,
    // and the cap refuses what the run refused.
    void replayHostFiling(const HostFiling& filing);
    // A reload: the echo of every message on standard output, on or off.
    void setEcho(bool on) { echo_ = on; }
    // A reload: each directory's day limit (and stats_max_senders) from the next message on,
    // recorded in the journal for a replay. From the dispatcher's thread, after regroup().
    void setLimits(const Limits& limits);
    // Recovery: the day limits as the run that received the messages had them, each from its
    // message on (see Journal::updateDayLimits).
    void replayDayLimits(const std::vector<DayLimitsFrom>& days);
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
        uint64_t dayLimited = 0;  // lines dropped past its directory's day limit
        uint32_t tally = 0;       // its host names of the day (HostTally), 0: none yet
    };
    static_assert(sizeof(Sender) == 128, "a sender slot is two cache lines");
    // Filing by host name: the directory of (sender address, host name) as the rules last gave
    // it, for the day, in an open-addressing table like the senders'. A message whose pair is
    // there costs a hash and a comparison or two; the first of a pair (or of the day: the table
    // is emptied when the day changes) goes through the rules (and maybe the cap) and is kept.
    // The table doubles at half full, up to kMostHostRoutes (8 MiB, against forged names);
    // past that, and for a name longer than `name`, a pair goes through the rules each time.
    struct alignas(64) HostRoute {
        uint64_t key = 0;  // 0: empty
        SenderAddress address{};
        LogRotator* rotator = nullptr;
        uint32_t day = 0;
        uint8_t figure = 0;  // what it counts as (kHostnameFigures)
        uint8_t length = 0;
        char name[90];
    };
    static_assert(sizeof(HostRoute) == 128, "a route is two cache lines");
    static constexpr size_t kHostRoutes = 4096;
    static constexpr size_t kMostHostRoutes = 65536;
    const settings& settings_;
    MemoryBound bound_;
    RotatorContext context_;
    std::map<std::string, std::string> groups_;  // sender address -> group name
    Limits limits_;
    // Recovery: the day limits still to come, from the message each names on.
    std::vector<DayLimitsFrom> replayDays_;
    size_t nextReplayDay_ = 0;
    time_t lastDayLimitLook_ = -1;
    int64_t nextTurnMs_ = 0;  // steady ms; after a turn that wrote nothing, a second on
    int64_t nextJournalReliefMs_ = 0;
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
    uint64_t horizon_ = 0;  // as last told to the journal

    // Filing by host name.
    DirectoryRules rules_;
    HostRules hostRules_;
    HostTally tally_;
    std::vector<HostRoute> routes_;  // a power of two while filing by host name, else none
    size_t routeCount_ = 0;
    // Filing by host name was on at some time in this run: from then to its end the statistics
    // show its figures and the journal records it (HostFiling).
    bool hostFiling_ = false;
    uint64_t rulesFromId_ = 0;
    bool writtenBelow_ = false;
    uint64_t passOverBelow_ = 0;  // recovery: messages before this are in their files
    uint64_t hostFigures_[kHostnameFigures] = {};
    time_t daySecond_ = -1;    // the second day_ was read for
    uint32_t day_ = 0;         // YYYYMMDD
    uint64_t dayFirstId_ = 0;  // the first message of day_ (0: the first day of the run)

    Sender& senderOf(const SenderAddress& address);
    Sender& slotOf(const SenderAddress& address);
    size_t homeSlot(const SenderAddress& address) const;
    LogRotator* rotatorFor(const std::string& group);
    LogRotator* addressRotator(Sender& sender);
    LogRotator* hostRotator(Sender& sender, time_t now, const char* text, size_t length);
    HostRoute* routeSlot(uint64_t key, const SenderAddress& address, const char* name,
                         size_t length);
    LogRotator* routeName(Sender& sender, const char* name, size_t length, uint32_t day,
                          uint8_t& figure);
    uint32_t dayOf(time_t now);
    void applyRules(const DirectoryRules& rules);
    void recordHostFiling(const std::map<std::string, std::string>* groups = nullptr);
    void dispatchOne(time_t now, int64_t steadyNow, uint64_t id, const SenderAddress& address,
                     const char* text, size_t length, bool answered = false);
    bool anyPassDue(time_t now, int64_t steadyNow) const;
    void noteLastWrite(const LogRotator& r);
    void runDuePasses(time_t now, bool onlyWithLines);
    void relieveMemoryPressure(time_t now);
    // The journal is short of room: the buffers that hold its oldest messages are written
    // (those the disk takes), and the horizon told at once.
    void relieveJournal(time_t now);
    void publishHorizon(time_t now, bool atOnce = false);
    void tellCrowding();
    void applyDayLimits();
    void tellDayLimits();
    // A turn of the rotators whose writes failed (see takeTurnsWhenWritesFail).
    void writeInTurns(time_t now);
    // Once a second while a directory is past its day limit: its end is told with its day.
    void lookAtDayLimits(time_t now);
};
