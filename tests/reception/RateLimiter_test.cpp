// The buckets of sender_rate, on times the test gives: what a datagram finds, what a stream
// owes, the lines told when a sender begins and ends being limited, and a reload.
#include "reception/RateLimiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kit/files.h"
#include "kit/scoped.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * 1000 * kMs;  // any start: the buckets count from what they see

SenderAddress ip(const char* text) {
    struct in_addr a {};
    inet_pton(AF_INET, text, &a);
    return ipv4Address(a.s_addr);
}

Limits rateOf(uint64_t rate, uint64_t burst = 0) {
    Limits limits;
    limits.all.senderRate = rate;
    limits.all.senderBurst = burst;
    return limits;
}

// How many of `count` datagrams of `sender` at `at` are kept.
int admitted(RateLimiter& limiter, const char* sender, int count, int64_t at) {
    RateLimiter::Turn turn(limiter, at);
    int kept = 0;
    for (int i = 0; i < count; ++i) kept += turn.admit(ip(sender)) ? 1 : 0;
    return kept;
}

// Rate 1000 (an interval of 1 ms), burst 3: each row is the datagrams sent at a time and how
// many of them the bucket lets through.
TEST(RateLimiter, ADatagramFitsWhileTheBucketHoldsOneAndTheBucketRefillsAtTheRate) {
    testutil::CapturedReporter told;
    RateLimiter limiter(told.reporter);
    EXPECT_FALSE(limiter.active());
    limiter.configure(rateOf(1000, 3), {});
    ASSERT_TRUE(limiter.active());
    const struct Step {
        int64_t at;
        int sent, kept;
    } steps[] = {
        {kT0, 5, 3},                // an idle sender has its burst
        {kT0 + kMs / 2, 1, 0},      // half an interval: nothing back yet
        {kT0 + kMs, 2, 1},          // one interval: one
        {kT0 + 3 * kMs, 3, 2},      // two more intervals: two
        {kT0 + 1000 * kMs, 10, 3},  // idle for a second: no more than the burst
        {kT0 + 1000 * kMs, 1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at - kT0);
        EXPECT_EQ(admitted(limiter, "10.0.0.7", s.sent, s.at), s.kept);
    }
    // Another sender has a bucket of its own.
    EXPECT_EQ(admitted(limiter, "10.0.0.8", 5, kT0 + 1000 * kMs), 3);
    EXPECT_EQ(limiter.figures().limited, 2u + 1u + 1u + 1u + 7u + 1u + 2u);
    EXPECT_EQ(limiter.figures().bySender.at("10.0.0.7"), 13u);
}

// A stream's messages are taken whatever the bucket holds: the connection is not read again
// before the bucket holds one more message. Datagrams and streams of one address share it.
TEST(RateLimiter, AStreamOwesWhatItTookPastTheBucketAndSharesTheBucketWithItsDatagrams) {
    testutil::CapturedReporter told;
    RateLimiter limiter(told.reporter);
    limiter.configure(rateOf(1000, 3), {});
    {
        RateLimiter::Turn turn(limiter, kT0);
        // 5 messages, 3 in the bucket: 2 owed; one fits again 3 intervals on.
        EXPECT_EQ(turn.take(ip("10.0.0.7"), 5), kT0 + 3 * kMs);
        EXPECT_FALSE(turn.admit(ip("10.0.0.7")));
        // Within the bucket: read again at once.
        EXPECT_LE(turn.take(ip("10.0.0.9"), 2), kT0);
    }
    EXPECT_EQ(admitted(limiter, "10.0.0.7", 1, kT0 + 3 * kMs - 1), 0);
    EXPECT_EQ(admitted(limiter, "10.0.0.7", 2, kT0 + 3 * kMs), 1);
    // 2 held back by the stream, 3 datagrams dropped.
    EXPECT_EQ(limiter.figures().bySender.at("10.0.0.7"), 5u);
    EXPECT_EQ(limiter.figures().bySender.count("10.0.0.9"), 0u);
}

// One line when a sender begins to be limited, one once it has kept within its rate for a
// second, with what that cost it; the sweep wakes no one while nobody is limited.
TEST(RateLimiter, TheBeginningAndTheEndOfASendersTimeOverItsRateAreToldOnce) {
    testutil::CapturedReporter told;
    RateLimiter limiter(told.reporter);
    limiter.configure(rateOf(10, 1), {});
    EXPECT_EQ(limiter.sweep(kT0), INT64_MAX);
    EXPECT_EQ(admitted(limiter, "10.0.0.7", 4, kT0), 1);
    EXPECT_EQ(admitted(limiter, "10.0.0.7", 4, kT0 + 100 * kMs), 1);
    {
        RateLimiter::Turn turn(limiter, kT0 + 150 * kMs);
        turn.take(ip("10.0.0.7"), 3);
    }
    EXPECT_EQ(told.err(),
              "brindleaf: rate: 10.0.0.7 is over its rate of 10 messages a second: its "
              "datagrams are dropped, its connections read no faster\n");
    EXPECT_TRUE(limiter.watching());
    // The stream's three took the bucket to 500 ms (it may be read again then): limited until
    // then, so not over before 1500 ms.
    EXPECT_EQ(limiter.sweep(kT0 + 1100 * kMs), kT0 + 1500 * kMs);
    EXPECT_EQ(limiter.sweep(kT0 + 1500 * kMs), INT64_MAX);
    EXPECT_EQ(told.err(),
              "brindleaf: rate: 10.0.0.7 is over its rate of 10 messages a second: its "
              "datagrams are dropped, its connections read no faster\n"
              "brindleaf: rate: 10.0.0.7 is within its rate again after 1 second: 6 datagrams "
              "dropped, 3 stream messages held back\n");
    // The next time over is a new beginning, counted from nothing.
    told.clear();
    EXPECT_EQ(admitted(limiter, "10.0.0.7", 3, kT0 + 5000 * kMs), 1);
    EXPECT_EQ(limiter.sweep(kT0 + 8000 * kMs), INT64_MAX);
    EXPECT_NE(told.err().find("after 1 second: 2 datagrams dropped, 0 stream"), std::string::npos)
        << told.err();
    EXPECT_EQ(limiter.figures().limited, 11u);
}

// Thousands of senders limited at once give ten lines a second; the next line says how many
// were held back.
TEST(RateLimiter, AtMostTenLinesASecond) {
    testutil::CapturedReporter told;
    RateLimiter limiter(told.reporter);
    limiter.configure(rateOf(1, 1), {});
    {
        RateLimiter::Turn turn(limiter, kT0);
        for (int i = 0; i < 2000; ++i) {
            const SenderAddress a = ipv4Address(htonl(0x0a000000u + static_cast<uint32_t>(i)));
            turn.admit(a);
            turn.admit(a);
        }
    }
    EXPECT_EQ(testutil::splitLines(told.err()).size(), 10u);
    admitted(limiter, "192.0.2.1", 2, kT0 + 1000 * kMs);
    const std::string last = testutil::splitLines(told.err()).back();
    EXPECT_NE(last.find("(1990 more such lines were held back before this one)"), std::string::npos)
        << last;
    EXPECT_EQ(limiter.figures().limited, 2001u);
    EXPECT_EQ(limiter.figures().bySender.size(), 2001u);
}

// A group's rate holds for each of its senders (each with a bucket of its own); a reload
// gives known senders their new rate at their next message, and no rate at all turns the
// table off.
TEST(RateLimiter, AGroupsRateHoldsForItsSendersAndAReloadChangesItAtTheNextMessage) {
    testutil::CapturedReporter told;
    RateLimiter limiter(told.reporter);
    Limits limits;
    limits.groups["core"].senderRate = 2;
    const std::map<std::string, std::string> groups = {{"10.0.0.1", "core"}, {"10.0.0.2", "core"}};
    limiter.configure(limits, groups);
    EXPECT_TRUE(limiter.active());
    EXPECT_EQ(admitted(limiter, "10.0.0.1", 5, kT0), 2);
    EXPECT_EQ(admitted(limiter, "10.0.0.2", 5, kT0), 2);
    EXPECT_EQ(admitted(limiter, "10.0.0.3", 500, kT0), 500);  // in no group: no rate

    limits.groups["core"].senderRate = 1000;
    limits.groups["core"].senderBurst = 10;
    limiter.configure(limits, groups);
    EXPECT_EQ(admitted(limiter, "10.0.0.1", 20, kT0 + 2000 * kMs), 10);
    limiter.configure(Limits(), groups);
    EXPECT_FALSE(limiter.active());
    EXPECT_EQ(admitted(limiter, "10.0.0.1", 50, kT0 + 2000 * kMs), 50);
}

}  // namespace
