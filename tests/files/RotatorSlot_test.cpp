#include "files/RotatorSlot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/Reporter.h"
#include "files/LineBuffer.h"
#include "files/MemoryBound.h"
#include "journal/Journal.h"
#include "journal/JournalFormat.h"
#include "journal/JournalState.h"
#include "kit/fixtures.h"

namespace {

SlotState slotOf(uint64_t firstId, uint64_t firstOffset, uint64_t nextId, const std::string& date,
                 int64_t fileSize) {
    SlotState s;
    s.firstId = firstId;
    s.firstOffset = firstOffset;
    s.nextId = nextId;
    s.date = date;
    s.fileNo = 2;
    s.fileSize = fileSize;
    return s;
}

// What a resumed rotator passes over: the entries the slot says were written or dropped, and
// of the lines it takes, the part of a line begun that the slot says is written. What its file
// holds past the slot's size is held for comparison with the stream, not passed over blindly
// (another run's lines may be there). Bytes are asked for in two goes, as two replayed lines
// would.
TEST(RotatorSlot, ResumedItPassesOverWhatTheLastRunWrote) {
    struct Case {
        const char* what;
        SlotState resume;
        uint64_t onDisk;
        std::map<uint64_t, bool> wanted;
        size_t firstSkip, secondSkip;  // of 50 bytes buffered, then of 100
        uint64_t heldBytes;            // past the slot's size, to compare (0: nothing held)
    } cases[] = {
        {"a line begun, 40 bytes written after the slot",
         slotOf(7, 30, 8, "05032008", 1000),
         1040,
         {{6, false}, {7, true}, {8, true}, {9, true}},
         30,
         0,
         40},
        {"nothing begun, the file as the slot says",
         slotOf(0, 0, 8, "05032008", 1000),
         1000,
         {{1, false}, {7, false}, {8, true}},
         0,
         0,
         0},
        {"a file shorter than the slot (cut back by hand)",
         slotOf(0, 0, 8, "05032008", 1000),
         600,
         {{7, false}, {8, true}},
         0,
         0,
         0},
        {"no file: only the line begun counts",
         slotOf(7, 30, 9, "", 0),
         5000,
         {{6, false}, {7, true}, {8, false}, {9, true}},
         30,
         0,
         0},
    };
    for (const Case& c : cases) {
        RotatorSlot slot(c.resume, "log05032008.2.csv", c.onDisk);
        for (const auto& [id, wanted] : c.wanted)
            EXPECT_EQ(slot.wants(id), wanted) << c.what << ", id " << id;
        EXPECT_EQ(slot.skip(50), c.firstSkip) << c.what;
        EXPECT_EQ(slot.skip(100), c.secondSkip) << c.what;
        EXPECT_EQ(slot.skip(100), 0u) << c.what;
        EXPECT_EQ(slot.holding(), c.heldBytes > 0) << c.what;
        if (c.heldBytes == 0) continue;
        EXPECT_EQ(slot.heldFile(), "log05032008.2.csv") << c.what;
        EXPECT_EQ(slot.heldFrom(), 1000u) << c.what;
        EXPECT_EQ(slot.heldBytes(), c.heldBytes) << c.what;
        EXPECT_FALSE(slot.readyToCompare(c.heldBytes - 1)) << c.what;
        EXPECT_TRUE(slot.readyToCompare(c.heldBytes)) << c.what;
    }
    RotatorSlot fresh;
    EXPECT_TRUE(fresh.wants(1));
    EXPECT_EQ(fresh.skip(50), 0u);
    EXPECT_FALSE(fresh.holding());
}

class RotatorSlotJournalTest : public testutil::TempDirTest {
  protected:
    void SetUp() override {
        std::error_code error;
        journal = Journal::start(dir.path(), JournalSettings{}, Reporter::standard(), error);
        ASSERT_TRUE(journal) << error.message();
    }
    // The slot the journal holds for the identity; false when none was told.
    bool told(SlotState& state) const {
        const std::map<std::string, SlotState> slots = journal::readSlots(
            Journal::directoryOf(dir.path()) + journal::stateName(journal->generation()));
        auto it = slots.find("10.0.0.7");
        if (it == slots.end()) return false;
        state = it->second;
        return true;
    }
    SlotState at() const {
        SlotState s;
        s.date = "05032008";
        s.fileNo = 2;
        s.fileSize = 1010;
        s.lastEntryDate = "05032008";
        return s;
    }
    std::unique_ptr<Journal> journal;
    MemoryBound bound;
    LineBuffer buffer{bound};
};

// The slot says which lines the files lack: all of the buffer's from its first line, or, when
// the front of that line is written, the line and how much of it.
TEST_F(RotatorSlotJournalTest, TellsTheLinesTheFilesLackAndWhereTheStreamStands) {
    RotatorSlot slot;
    slot.attach(journal.get(), "10.0.0.7");
    SlotState state;
    slot.tell(buffer, 4, at());
    ASSERT_TRUE(told(state));
    EXPECT_EQ(state.firstId, 0u);
    EXPECT_EQ(state.nextId, 4u) << "nothing buffered: the next message";
    EXPECT_EQ(state.date, "05032008");
    EXPECT_EQ(state.fileNo, 2);
    EXPECT_EQ(state.fileSize, 1010);
    EXPECT_EQ(state.identity, "10.0.0.7");

    const std::string text(8, 'x');
    buffer.appendLine(4, true, "", "", 0, text.data(), text.size(), 1000);
    buffer.appendLine(5, true, "", "", 0, text.data(), text.size(), 1000);
    slot.tell(buffer, 6, at());
    ASSERT_TRUE(told(state));
    EXPECT_EQ(state.firstId, 0u);
    EXPECT_EQ(state.nextId, 4u);
    EXPECT_EQ(slot.needs(), 4u);

    buffer.consume(3);  // 3 bytes of line 4 written
    slot.tell(buffer, 6, at());
    ASSERT_TRUE(told(state));
    EXPECT_EQ(state.firstId, 4u);
    EXPECT_EQ(state.firstOffset, 3u);
    EXPECT_EQ(state.nextId, 5u);
    EXPECT_EQ(slot.needs(), 4u);
}

// A resumed rotator's slot says what the last run's did until its replay has taken a line and
// passed over what the file holds: a run that ends before then leaves the slot as it was.
TEST_F(RotatorSlotJournalTest, AResumedSlotKeepsTheLastRunsWordUntilItsReplayCaughtUp) {
    RotatorSlot slot(slotOf(4, 6, 5, "05032008", 1000), "", 1000);  // 6 bytes to pass over
    slot.attach(journal.get(), "10.0.0.7");
    SlotState state;
    slot.tell(buffer, 4, at());
    EXPECT_FALSE(told(state)) << "no line taken yet";

    const std::string text(2, 'x');  // 4-byte lines
    ASSERT_TRUE(slot.wants(4));
    buffer.appendLine(4, true, "", "", 0, text.data(), text.size(), 1000);
    buffer.consume(slot.skip(buffer.size()));
    slot.tell(buffer, 5, at());
    EXPECT_FALSE(told(state)) << "2 bytes still to pass over";

    ASSERT_TRUE(slot.wants(5));
    buffer.appendLine(5, true, "", "", 0, text.data(), text.size(), 1000);
    buffer.consume(slot.skip(buffer.size()));
    EXPECT_EQ(buffer.size(), 2u) << "line 5 begun in the file";
    slot.tell(buffer, 6, at());
    ASSERT_TRUE(told(state));
    EXPECT_EQ(state.firstId, 5u);
    EXPECT_EQ(state.firstOffset, 2u);
    EXPECT_EQ(state.nextId, 6u);
}

// Bytes past the slot's size hold the slot until the stream has been compared with them.
TEST_F(RotatorSlotJournalTest, BytesPastTheSlotHoldItUntilCompared) {
    RotatorSlot slot(slotOf(0, 0, 4, "05032008", 1000), "log05032008.2.csv", 1008);
    slot.attach(journal.get(), "10.0.0.7");
    SlotState state;
    const std::string text(2, 'x');
    ASSERT_TRUE(slot.wants(4));
    buffer.appendLine(4, true, "", "", 0, text.data(), text.size(), 1000);
    slot.tell(buffer, 5, at());
    EXPECT_FALSE(told(state)) << "held: 8 bytes past the slot not yet compared";
    slot.release();
    slot.tell(buffer, 5, at());
    ASSERT_TRUE(told(state));
    EXPECT_EQ(state.nextId, 4u);
}

}  // namespace
