/*
 * Counts, per sender address and day, the host names admitted under a cap. admit() creates a tally
 * or restarts it through startDay(), preloaded replay records seal a day's tally so it refuses
 * every name it lacks, and refusing() turns refusing tallies into journal records.
 */
#include "flow/HostTally.h"

#include <algorithm>

void HostTally::startDay(Tally& tally, uint32_t day) {
    tally.day = day;
    tally.names.clear();
    tally.refusing = false;
    tally.sealed = false;
    if (preloaded_.empty()) return;
    auto recorded = preloaded_.find({tally.address, day});
    if (recorded == preloaded_.end()) return;
    tally.names.insert(recorded->second.begin(), recorded->second.end());
    tally.refusing = true;
    tally.sealed = true;
}

HostTally::Verdict HostTally::admit(uint32_t& index, const char* address, size_t addressLength,
                                    uint32_t day, const char* name, size_t length, unsigned cap) {
    // Slot 0 stays unused, so a new tally gets index 1 or higher, which the caller keeps for that
    // address.
    if (index == 0) {
        index = static_cast<uint32_t>(tallies_.size());
        tallies_.emplace_back();
        tallies_.back().address.assign(address, addressLength);
        startDay(tallies_.back(), day);
    }
    Tally& tally = tallies_[index];
    if (tally.day != day) startDay(tally, day);
    key_.assign(name, length);
    if (tally.names.count(key_)) return Verdict::kKnown;
    // Repeats returned kKnown above, so with cap 2, gw1, gw2, gw1 fill the tally and the next new
    // name is refused.
    if (!tally.sealed && tally.names.size() < cap) {
        tally.names.insert(key_);
        return Verdict::kTaken;
    }
    if (tally.refusing) return Verdict::kRefused;
    // Only the day's first refusal returns kFirstRefused; later ones return kRefused.
    tally.refusing = true;
    return Verdict::kFirstRefused;
}

std::vector<HostFiling::Tally> HostTally::refusing(uint32_t today, bool pastDaysDone) const {
    std::vector<HostFiling::Tally> records;
    for (const Tally& tally : tallies_) {
        if (!tally.refusing || (pastDaysDone && tally.day != today)) continue;
        HostFiling::Tally t;
        t.address = tally.address;
        t.day = tally.day;
        t.names.assign(tally.names.begin(), tally.names.end());
        std::sort(t.names.begin(), t.names.end());  // the same record for the same tally
        records.push_back(std::move(t));
    }
    return records;
}

void HostTally::setCap(unsigned cap) {
    for (Tally& tally : tallies_) {
        // A sealed tally keeps refusing whatever the new cap.
        if (!tally.sealed && tally.names.size() < cap) tally.refusing = false;
    }
}

void HostTally::preload(const std::vector<HostFiling::Tally>& recorded) {
    for (const HostFiling::Tally& t : recorded) preloaded_[{t.address, t.day}] = t.names;
}
