// Where a replayed stream meets what its files already hold: with a slot, the bytes past it
// are the stream's beginning or someone else's; without one, the end of the files is matched
// against the stream, and where that cannot tell, a line is repeated rather than lost. (The
// same met by whole recoveries: tests/flow/JournalFaults_test.cpp.)
#include "files/ReplayMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A line of the files: its stamp, sender and text.
std::string line(const std::string& text) {
    return "05-03-2008;12:00;10.0.0.7;" + text + "\r\n";
}

TEST(ReplayMatch, TheRegionPastASlotIsSkippedOnlyWhenItIsTheStreamsBeginning) {
    const std::string stream = line("x 1") + line("x 2");
    const struct {
        const char* name;
        std::string stream;
        std::string region;
        size_t held;
    } cases[] = {
        {"a write cut off inside a line", stream, line("x 1") + line("x 2").substr(0, 7),
         line("x 1").size() + 7},
        {"a write cut off after whole lines", stream, line("x 1"), line("x 1").size()},
        {"all of a shorter stream", line("x 1"), stream, line("x 1").size()},
        {"another run's lines", stream, line("new"), 0},
        {"the stream's beginning, then more", stream, line("x 1") + line("other"), 0},
        {"nothing past the slot", stream, "", 0},
        {"no stream", "", line("x 1"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaymatch::regionHeld(c.stream.data(), c.stream.size(), c.region), c.held)
            << c.name;
    }
}

// Without a slot, the longest beginning of the stream the files end with is held, unless a
// shorter one accounts for them as well (the difference whole lines the files held before):
// then the shorter is taken, and the lines between may be written twice.
TEST(ReplayMatch, WithoutASlotTheEndOfTheFilesIsMatchedAndDoubtRepeatsALine) {
    const std::string l1 = line("L1"), l2 = line("L2"), l3 = line("L3"), l4 = line("L4");
    const std::string p = line("P"), l = line("L"), m = line("M");
    const struct {
        const char* name;
        std::string tail;
        std::string stream;
        size_t bytes, mayRepeat;
    } cases[] = {
        {"the worked example: two lines held", l1 + l2 + l3, l2 + l3 + l4, l2.size() + l3.size(),
         0},
        {"half a line held", l1 + l2.substr(0, 9), l2 + l3, 9, 0},
        {"nothing of the stream", l1 + l2, l3 + l4, 0, 0},
        {"the same line twice: none held, two may repeat", p + l + l, l + l + m, 0, 2},
        {"the stream's first line alone: it may repeat", l1 + l2 + l3, l3 + l4, 0, 1},
        {"a first line held whole before the rest", p + l1 + l2.substr(0, 4), l1 + l2 + l3,
         l1.size() + 4, 0},
        {"no files", "", l1, 0, 0},
        {"no stream", l1, "", 0, 0},
    };
    for (const auto& c : cases) {
        const replaymatch::Held held =
            replaymatch::tailHeld(c.stream.data(), c.stream.size(), c.tail);
        EXPECT_EQ(held.bytes, c.bytes) << c.name;
        EXPECT_EQ(held.mayRepeat, c.mayRepeat) << c.name;
    }
}

}  // namespace
