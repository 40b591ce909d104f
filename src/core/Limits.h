// What one sender or one directory may take of the server, so that a sender that floods
// (a device stuck in a debug loop, a compromised host) cannot take the disk, the memory or
// the journal from the others: a rate per sender address, a day's bytes per directory, and
// how many senders the statistics file names one by one. Read from config.xml (the settings,
// and a group's attributes for its senders and its directory); each is off when not given.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The values a `settings` element or a `group` element gives; 0: not given.
struct LimitValues {
    uint64_t senderRate = 0;       // messages a second, per sender address
    uint64_t senderBurst = 0;      // messages the sender's bucket holds
    uint64_t directoryDayMiB = 0;  // MiB one directory may write in one day

    bool operator==(const LimitValues& o) const {
        return senderRate == o.senderRate && senderBurst == o.senderBurst &&
               directoryDayMiB == o.directoryDayMiB;
    }
    bool operator!=(const LimitValues& o) const { return !(*this == o); }
};

struct Limits {
    static constexpr unsigned kDefaultStatsMaxSenders = 1000;

    LimitValues all;                            // the settings'
    std::map<std::string, LimitValues> groups;  // a group's attributes, by group name
    unsigned statsMaxSenders = 0;               // 0: not given (kDefaultStatsMaxSenders)

    // A rate or a day limit given anywhere: the families that count what was limited are
    // written to the statistics file.
    bool any() const;
    // Nothing given at all (neither limits nor stats_max_senders): the server writes and
    // prints what it did before these settings came.
    bool none() const { return !any() && statsMaxSenders == 0; }
    unsigned maxSenders() const {
        return statsMaxSenders ? statsMaxSenders : kDefaultStatsMaxSenders;
    }

    // What holds for a sender whose group is `group` (its address, for a sender in no group)
    // and for the directory of that name: each value the group's own when its element gives
    // it, else the settings'. The burst is the nearest sender_burst given, else one second of
    // the rate in force. 0: no limit.
    //   settings: rate 1000, burst 5000; group "core" rate 20000:
    //   core: rate 20000, burst 5000; any other: rate 1000, burst 5000
    //   settings: rate 1000; group "core" rate 20000: core's burst 20000, the others' 1000
    uint64_t rateOf(const std::string& group) const;
    uint64_t burstOf(const std::string& group) const;
    uint64_t dayBytesOf(const std::string& group) const;

    bool operator==(const Limits& o) const {
        return all == o.all && groups == o.groups && statsMaxSenders == o.statsMaxSenders;
    }
    bool operator!=(const Limits& o) const { return !(*this == o); }

  private:
    const LimitValues* groupValues(const std::string& group) const;
};

// The day limits alone, as the journal records them: the ones in force from message `fromId`
// on. A replay after a crash decides each line under the day limits it was received under,
// whatever a reload or the next start changed since.
struct DayLimitsFrom {
    uint64_t fromId = 1;
    uint64_t allMiB = 0;
    std::map<std::string, uint64_t> groupMiB;  // groups with a day limit of their own

    bool operator==(const DayLimitsFrom& o) const {
        return fromId == o.fromId && allMiB == o.allMiB && groupMiB == o.groupMiB;
    }
    // The same limits (from whichever message on).
    bool sameLimits(const DayLimitsFrom& o) const {
        return allMiB == o.allMiB && groupMiB == o.groupMiB;
    }
    static DayLimitsFrom of(const Limits& limits, uint64_t fromId);
};
