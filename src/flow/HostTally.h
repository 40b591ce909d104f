// The cap on forged host names: the names each sender address has opened directories for in
// one day, at most hostnames_per_address of them. Past it, that address's further new names
// of the day are refused (their messages go to the address's directory); the names it has
// keep their directories. A day is the day of the messages' reception, as their files have it.
//   cap 2, from 10.0.0.7 on 5 March: gw1 (taken), gw2 (taken), gw1 (known), gw3 (refused: the
//   first refusal), gw4 (refused); on 6 March gw3 is taken.
// Only names that would open a directory of their own are counted: those a group takes (see
// flow/HostRules.h) are not.
//
// The journal keeps each tally that refused a name (HostFiling in journal/JournalState.h): a
// replay starts its tallies from those records, so that it refuses the names the run refused
// though the messages that filled the tally are no longer in the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "journal/JournalState.h"

class HostTally {
  public:
    enum class Verdict {
        kKnown,         // the address has the name today
        kTaken,         // a new name within the cap
        kRefused,       // past the cap
        kFirstRefused,  // past the cap, the first refusal of the address's day: its tally is
                        // to be recorded before the message is filed
    };

    // The name of `length` bytes from the address whose tally is `index` (0: none yet; it is
    // set then, and the caller keeps it for that address), on `day` (YYYYMMDD).
    Verdict admit(uint32_t& index, const char* address, size_t addressLength, uint32_t day,
                  const char* name, size_t length, unsigned cap);

    // The tallies that refused a name, for the journal's record. Those of a day other than
    // `today` are left out when `pastDaysDone`: every message of theirs is in its files.
    std::vector<HostFiling::Tally> refusing(uint32_t today, bool pastDaysDone) const;
    // A reload set the cap to `cap`: a tally now below it refuses no more (it is no longer
    // recorded, and says so again when it refuses next).
    void setCap(unsigned cap);
    // A replay: the tallies the run recorded. Each refuses every name it lacks, whatever the
    // cap, when its address's day is its day.
    void preload(const std::vector<HostFiling::Tally>& recorded);

  private:
    struct Tally {
        std::string address;
        uint32_t day = 0;
        std::unordered_set<std::string> names;
        bool refusing = false;  // refused a name today: recorded
        bool sealed = false;    // preloaded: refuses every name it lacks
    };
    std::vector<Tally> tallies_ = std::vector<Tally>(1);  // [0]: none
    std::map<std::pair<std::string, uint32_t>, std::vector<std::string>> preloaded_;
    std::string key_;

    void startDay(Tally& tally, uint32_t day);
};
