// What holds for a sender and a directory: each value a group's own when its element gives it,
// else the settings'; the burst the nearest given, else a second of the rate in force.
#include "core/Limits.h"

#include <gtest/gtest.h>

namespace {

TEST(Limits, AGroupsOwnValueElseTheSettingsAndTheBurstNearestGivenElseASecondOfTheRate) {
    Limits limits;
    limits.all.senderRate = 1000;
    limits.all.directoryDayMiB = 8;
    limits.groups["core"].senderRate = 20000;
    limits.groups["edge"].senderBurst = 50;
    limits.groups["quiet"].directoryDayMiB = 1;
    const struct Case {
        const char* group;
        uint64_t rate, burst, dayBytes;
    } cases[] = {
        {"10.0.0.7", 1000, 1000, 8u << 20},  // in no group: the settings'
        {"core", 20000, 20000, 8u << 20},    // its own rate, a second of it as the burst
        {"edge", 1000, 50, 8u << 20},        // its own burst on the settings' rate
        {"quiet", 1000, 1000, 1u << 20},     // its own day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(limits.rateOf(c.group), c.rate);
        EXPECT_EQ(limits.burstOf(c.group), c.burst);
        EXPECT_EQ(limits.dayBytesOf(c.group), c.dayBytes);
    }
    // A burst given in the settings holds for a group that gives only its rate.
    limits.all.senderBurst = 5000;
    EXPECT_EQ(limits.burstOf("core"), 5000u);
    EXPECT_EQ(limits.burstOf("edge"), 50u);
    EXPECT_TRUE(limits.any());
}

TEST(Limits, NothingGivenIsNoLimitAndOnlyARateOrADayCountsAsOne) {
    Limits limits;
    EXPECT_TRUE(limits.none());
    EXPECT_FALSE(limits.any());
    EXPECT_EQ(limits.rateOf("10.0.0.7"), 0u);
    EXPECT_EQ(limits.burstOf("10.0.0.7"), 0u);
    EXPECT_EQ(limits.dayBytesOf("10.0.0.7"), 0u);
    EXPECT_EQ(limits.maxSenders(), 1000u);
    // A burst alone limits nothing; a group's rate does, for that group alone.
    limits.all.senderBurst = 10;
    EXPECT_FALSE(limits.any());
    EXPECT_EQ(limits.burstOf("10.0.0.7"), 0u);
    limits.groups["core"].senderRate = 5;
    EXPECT_TRUE(limits.any());
    EXPECT_EQ(limits.rateOf("10.0.0.7"), 0u);
    EXPECT_EQ(limits.rateOf("core"), 5u);
    Limits counted;
    counted.statsMaxSenders = 20;
    EXPECT_FALSE(counted.any());
    EXPECT_FALSE(counted.none());
    EXPECT_EQ(counted.maxSenders(), 20u);
}

}  // namespace
