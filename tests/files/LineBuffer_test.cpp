#include "files/LineBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Raw lines "<text>\r\n" with the given ids.
void add(LineBuffer& b, uint64_t id, const std::string& text) {
    b.appendLine(id, true, "", "", 0, text.data(), text.size(), 1 << 20);
}
std::string held(const LineBuffer& b) {
    return std::string(b.data(), b.size());
}

// The buffer knows which message each held line came from and how much of the first line a
// write already took: what the journal is told.
TEST(LineBuffer, WritesTakeBytesAndTheIdsOfTheLinesThatWentWhole) {
    MemoryBound bound(1 << 20);
    LineBuffer b(bound);
    add(b, 7, "seven");    // 7 bytes
    add(b, 9, "nine");     // 6
    add(b, 12, "twelve");  // 8
    EXPECT_EQ(bound.unwritten(), 21);
    const struct {
        size_t consume;
        std::string rest;
        size_t lines;
        uint64_t firstId;
        uint64_t firstWritten;
    } steps[] = {
        {3, "en\r\nnine\r\ntwelve\r\n", 3, 7, 3},  // inside line 7
        {4, "nine\r\ntwelve\r\n", 2, 9, 0},        // the rest of it, to its end
        {8, "elve\r\n", 1, 12, 2},                 // past a line end, into the next
        {0, "elve\r\n", 1, 12, 2},
        {6, "", 0, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.rest);
        b.consume(s.consume);
        EXPECT_EQ(held(b), s.rest);
        EXPECT_EQ(b.lines(), s.lines);
        if (s.lines > 0) {
            EXPECT_EQ(b.lineId(0), s.firstId);
        }
        EXPECT_EQ(b.firstLineWritten(), s.firstWritten);
        EXPECT_EQ(bound.unwritten(), static_cast<int64_t>(s.rest.size()));
    }
}

// A busy buffer takes room for its cut size and a quarter more at once. A write-out that
// takes its front over a few rounds while lines keep coming makes room by moving what is left
// within that memory, never by copying it all into fresh memory.
TEST(LineBuffer, AWriteOutTakenInPartsKeepsTheBuffersMemory) {
    MemoryBound bound(1 << 30);
    LineBuffer b(bound);
    const std::string text(998, 'x');  // 1000-byte lines; the cut size is 1 MiB
    uint64_t id = 0;
    while (b.size() <= (1u << 20)) add(b, ++id, text);  // past the cut: a write-out begins
    const size_t capacity = b.capacity();
    EXPECT_GE(capacity, (1u << 20) + (1u << 18));
    uint64_t firstHeld = 1;
    for (int part = 0; part < 3; ++part) {
        firstHeld += b.consume(400 * 1000);
        for (int i = 0; i < 200; ++i) add(b, ++id, text);  // lines that came meanwhile
        EXPECT_EQ(b.capacity(), capacity) << "part " << part;
    }
    EXPECT_EQ(b.lineId(0), firstHeld);
    EXPECT_EQ(b.lineId(b.lines() - 1), id);
    EXPECT_EQ(static_cast<uint64_t>(bound.unwritten()), b.size());
}

// Past the memory bound the oldest whole lines go; a line whose beginning is already in a
// file stays, so no file holds half a line and half another.
TEST(LineBuffer, DroppingKeepsALineAlreadyBegun) {
    for (bool begun : {false, true}) {
        SCOPED_TRACE(begun);
        MemoryBound bound(1 << 20);
        LineBuffer b(bound);
        for (uint64_t id = 1; id <= 5; ++id) add(b, id, "line" + std::to_string(id));  // 7 each
        if (begun) b.consume(2);
        const size_t size = b.size();
        const size_t dropped = b.dropOldest(size - 14);  // room for two lines fewer
        EXPECT_EQ(dropped, 2u);
        EXPECT_EQ(b.size(), size - 14);
        if (begun) {
            EXPECT_EQ(held(b), "ne1\r\nline4\r\nline5\r\n");
            EXPECT_EQ(b.lineId(0), 1u);
            EXPECT_EQ(b.lineId(1), 4u);
        } else {
            EXPECT_EQ(held(b), "line3\r\nline4\r\nline5\r\n");
            EXPECT_EQ(b.lineId(0), 3u);
        }
        EXPECT_EQ(bound.unwritten(), static_cast<int64_t>(b.size()));
    }
}

// A buffer cut into many files gives up its bytes piece by piece without copying the rest
// each time; what it holds stays the same bytes.
TEST(LineBuffer, ManySmallWritesLeaveTheRestIntact) {
    MemoryBound bound(1 << 30);
    LineBuffer b(bound);
    std::string all;
    for (uint64_t id = 1; id <= 1000; ++id) {
        const std::string text = "message " + std::to_string(id);
        add(b, id, text);
        all += text + "\r\n";
    }
    size_t taken = 0;
    while (!b.empty()) {
        EXPECT_EQ(held(b), all.substr(taken));
        const size_t n = std::min<size_t>(b.size(), 97);
        b.consume(n);
        taken += n;
    }
    EXPECT_EQ(b.lines(), 0u);
    EXPECT_EQ(bound.unwritten(), 0);
}

}  // namespace
