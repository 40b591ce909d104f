// The cap on a sender address's new host names in a day: steps of names from addresses and
// days with the verdict each gets, then what the journal records and what a replay that starts
// from the record refuses.
#include "flow/HostTally.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const char* verdictName(HostTally::Verdict v) {
    switch (v) {
        case HostTally::Verdict::kKnown:
            return "known";
        case HostTally::Verdict::kTaken:
            return "taken";
        case HostTally::Verdict::kRefused:
            return "refused";
        case HostTally::Verdict::kFirstRefused:
            return "first refused";
    }
    return "?";
}

// One tally per address, as the dispatcher keeps the index in the address's slot.
struct Addresses {
    HostTally tally;
    std::map<std::string, uint32_t> index;
    std::string admit(const std::string& address, uint32_t day, const std::string& name,
                      unsigned cap) {
        return verdictName(tally.admit(index[address], address.data(), address.size(), day,
                                       name.data(), name.size(), cap));
    }
};

struct Step {
    const char* address;
    uint32_t day;
    const char* name;
    const char* verdict;
};

void run(Addresses& a, const std::vector<Step>& steps, unsigned cap) {
    for (const Step& s : steps)
        EXPECT_EQ(a.admit(s.address, s.day, s.name, cap), s.verdict)
            << s.address << " " << s.day << " " << s.name;
}

TEST(HostTally, EachAddressOpensAtMostTheCapOfNewNamesADay) {
    Addresses a;
    run(a,
        {
            {"10.0.0.7", 20080305, "gw1", "taken"},
            {"10.0.0.7", 20080305, "gw2", "taken"},
            {"10.0.0.7", 20080305, "gw1", "known"},
            {"10.0.0.8", 20080305, "gw3", "taken"},  // each address its own count
            {"10.0.0.7", 20080305, "gw3", "first refused"},
            {"10.0.0.7", 20080305, "gw4", "refused"},
            {"10.0.0.7", 20080305, "gw3", "refused"},  // refused all day
            {"10.0.0.7", 20080305, "gw2", "known"},    // the names it has keep going
            {"10.0.0.7", 20080306, "gw3", "taken"},    // a new day counts anew
            {"10.0.0.7", 20080306, "gw1", "taken"},
            {"10.0.0.7", 20080306, "gw2", "first refused"},
        },
        2);
    // Recorded: the tallies that refused, with the names they had; past days only until
    // their messages are all in their files.
    std::vector<HostFiling::Tally> both = a.tally.refusing(20080306, false);
    ASSERT_EQ(both.size(), 1u) << "one address, its day now";
    EXPECT_EQ(both[0].address, "10.0.0.7");
    EXPECT_EQ(both[0].day, 20080306u);
    EXPECT_EQ(both[0].names, (std::vector<std::string>{"gw1", "gw3"}));
}

TEST(HostTally, ARecordOfPastDaysIsKeptUntilTheirMessagesAreWritten) {
    Addresses a;
    run(a,
        {
            {"10.0.0.7", 20080305, "gw1", "taken"},
            {"10.0.0.7", 20080305, "gw2", "first refused"},
            {"10.0.0.8", 20080306, "gw1", "taken"},
            {"10.0.0.8", 20080306, "gw2", "first refused"},
        },
        1);
    EXPECT_EQ(a.tally.refusing(20080306, false).size(), 2u);
    const std::vector<HostFiling::Tally> today = a.tally.refusing(20080306, true);
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(today[0].address, "10.0.0.8");
}

TEST(HostTally, AReloadsCapAppliesToTheNamesOfTheDaySoFar) {
    Addresses a;
    run(a,
        {
            {"10.0.0.7", 20080305, "gw1", "taken"},
            {"10.0.0.7", 20080305, "gw2", "first refused"},
        },
        1);
    a.tally.setCap(3);  // raised: it refuses no more, and is no longer recorded
    EXPECT_TRUE(a.tally.refusing(20080305, false).empty());
    run(a,
        {
            {"10.0.0.7", 20080305, "gw2", "taken"},
            {"10.0.0.7", 20080305, "gw3", "taken"},
            {"10.0.0.7", 20080305, "gw4", "first refused"},
        },
        3);
    a.tally.setCap(2);  // lowered below what it has: still refusing, still recorded
    EXPECT_EQ(a.tally.refusing(20080305, false).size(), 1u);
    run(a, {{"10.0.0.7", 20080305, "gw5", "refused"}}, 2);
}

// A replay begins after the messages that filled the tally: the record refuses what the run
// refused, whatever the cap, on its day only; an address without a record counts anew.
TEST(HostTally, AReplayRefusesWhatTheRecordSays) {
    Addresses a;
    a.tally.preload({{"10.0.0.7", 20080305, {"gw1", "gw2"}}});
    run(a,
        {
            {"10.0.0.7", 20080305, "gw2", "known"},
            {"10.0.0.7", 20080305, "gw9", "refused"},
            {"10.0.0.8", 20080305, "gw9", "taken"},
            {"10.0.0.8", 20080305, "gw8", "taken"},
            {"10.0.0.7", 20080306, "gw9", "taken"},
        },
        1000);
}

}  // namespace
