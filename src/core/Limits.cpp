/*
 * Resolves each limit for a group: a nonzero value in the group's own entry wins, else the
 * settings' value applies, and 0 means no limit. DayLimitsFrom::of copies only the day limits,
 * with the message id they hold from.
 */
#include "core/Limits.h"

bool Limits::any() const {
    if (all.senderRate || all.directoryDayMiB) return true;
    for (const auto& group : groups) {
        if (group.second.senderRate || group.second.directoryDayMiB) return true;
    }
    return false;
}

const LimitValues* Limits::groupValues(const std::string& group) const {
    // Skips the map lookup when no group gives values of its own.
    if (groups.empty()) return nullptr;
    auto found = groups.find(group);
    return found == groups.end() ? nullptr : &found->second;
}

uint64_t Limits::rateOf(const std::string& group) const {
    const LimitValues* own = groupValues(group);
    return own && own->senderRate ? own->senderRate : all.senderRate;
}

uint64_t Limits::burstOf(const std::string& group) const {
    const uint64_t rate = rateOf(group);
    if (rate == 0) return 0;
    const LimitValues* own = groupValues(group);
    // Only reached with a rate in force. Settings rate 1000 and no burst anywhere give a burst of
    // 1000.
    if (own && own->senderBurst) return own->senderBurst;
    return all.senderBurst ? all.senderBurst : rate;
}

uint64_t Limits::dayBytesOf(const std::string& group) const {
    const LimitValues* own = groupValues(group);
    const uint64_t mib = own && own->directoryDayMiB ? own->directoryDayMiB : all.directoryDayMiB;
    // MiB to bytes: 5 becomes 5 << 20 = 5242880.
    return mib << 20;
}

DayLimitsFrom DayLimitsFrom::of(const Limits& limits, uint64_t fromId) {
    DayLimitsFrom day;
    day.fromId = fromId;
    day.allMiB = limits.all.directoryDayMiB;
    for (const auto& group : limits.groups) {
        // Groups without a day limit of their own are left out, so they fall back to allMiB.
        if (group.second.directoryDayMiB) day.groupMiB[group.first] = group.second.directoryDayMiB;
    }
    return day;
}
