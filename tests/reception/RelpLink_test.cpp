// When a RELP connection's messages are safe and answered, and the bounds that stop its reading.
#include "reception/RelpLink.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/relp.h"

namespace {

// An open session with the syslog commands 2.. fed, each message handed to `ids` in turn.
struct Opened : RelpSession::Owner {
    RelpLink link;
    std::string answers;
    void message(uint32_t, const char*, size_t) override {}
    void feed(const std::string& bytes) {
        ASSERT_TRUE(link.session.feed(bytes.data(), bytes.size(), *this));
    }
    Opened() {
        feed(testutil::relpOpen());
        link.collect();
        answers.assign(link.unsent(), link.unsentBytes());
        link.consume(link.unsentBytes());
    }
    std::string take() {
        link.collect();
        std::string out(link.unsent(), link.unsentBytes());
        link.consume(link.unsentBytes());
        return out;
    }
};

// Three messages, ids 10, 11, 12, in each way a batch may have gone; how many are answered at
// a given state of the journal and the files.
TEST(RelpLink, AMessageIsAnsweredOnceSafeAndAnswersGoInOrder) {
    const struct Case {
        const char* name;
        bool recorded[3];
        RelpSafety safety;
        size_t answered;
    } cases[] = {
        {"recorded, no sync: at once", {true, true, true}, {false, 0, 0}, 3},
        {"recorded, syncing, nothing synced", {true, true, true}, {true, 1, 100}, 0},
        {"recorded, syncing, synced below 12", {true, true, true}, {true, 12, 0}, 2},
        {"recorded, syncing, synced past all", {true, true, true}, {true, 13, 0}, 3},
        {"not recorded, files below 11", {false, false, false}, {false, 0, 11}, 1},
        {"not recorded: the durable id says nothing", {false, false, false}, {true, 99, 0}, 0},
        {"a message not recorded holds back those after it", {true, false, true}, {false, 0, 0}, 1},
        {"once its files have it, the rest go", {true, false, true}, {false, 0, 12}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o;
        o.feed("2 syslog 1 a\n3 syslog 1 b\n4 syslog 1 c\n");
        for (uint32_t i = 0; i < 3; ++i) o.link.waitFor(i + 2, 10 + i, c.recorded[i]);
        EXPECT_EQ(o.link.settle(c.safety), c.answered);
        EXPECT_EQ(o.link.waiting(), 3 - c.answered);
        std::string expected;
        for (uint32_t i = 0; i < c.answered; ++i)
            expected += std::to_string(i + 2) + " rsp 6 200 OK\n";
        EXPECT_EQ(o.take(), expected);
        EXPECT_EQ(o.link.waitsForFiles(), c.answered < 3 && !c.recorded[c.answered]);
    }
}

// Reading stops with too many commands unanswered or too many answer bytes unsent, and after
// close; the answers come out whole however they are written in pieces.
TEST(RelpLink, ReadingStopsAtItsBoundsAndAnswersLeaveWhole) {
    Opened o;
    std::string bytes;
    for (uint32_t t = 2; t < 2 + RelpLink::kMostUnansweredRead; ++t)
        bytes += std::to_string(t) + " syslog 1 x\n";
    o.feed(bytes);
    EXPECT_FALSE(o.link.readable()) << "4096 commands unanswered";
    for (uint32_t t = 2; t < 2 + RelpLink::kMostUnansweredRead; ++t) o.link.waitFor(t, t, true);
    o.link.settle(RelpSafety());
    o.link.collect();
    EXPECT_TRUE(o.link.readable());
    // Taken in pieces of 7 bytes, as a slow client's socket would.
    std::string written;
    while (o.link.unsentBytes() > 0) {
        const size_t n = std::min<size_t>(7, o.link.unsentBytes());
        written.append(o.link.unsent(), n);
        o.link.consume(n);
    }
    EXPECT_EQ(written.substr(0, 14), "2 rsp 6 200 OK");
    EXPECT_EQ(written.size(), 15u * 8 + 16u * 90 + 17u * 900 + 18u * 3098);
    // Unsent past the bound also stops reading.
    std::string many;
    uint32_t t = 2 + RelpLink::kMostUnansweredRead;
    for (size_t i = 0; i < RelpLink::kMostUnsentBytes / 17 + 1; ++i, ++t) {
        const std::string frame = std::to_string(t) + " syslog 1 x\n";
        o.feed(frame);
        o.link.waitFor(t, t, true);
        o.link.settle(RelpSafety());
        o.link.collect();
    }
    EXPECT_FALSE(o.link.readable()) << o.link.unsentBytes() << " bytes unsent";
    // After close nothing more is read.
    Opened closed;
    EXPECT_FALSE(closed.link.session.feed("2 close 0\n", 10, closed));
    closed.link.ended = true;
    EXPECT_FALSE(closed.link.readable());
    EXPECT_EQ(closed.take(), "2 rsp 6 200 OK\n");
    EXPECT_TRUE(closed.link.session.over());
}

}  // namespace
