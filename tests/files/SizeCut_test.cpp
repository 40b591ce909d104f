#include "files/SizeCut.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace sizecut {
// Shown when a table row fails.
std::ostream& operator<<(std::ostream& out, const Piece& p) {
    return out << "{file +" << p.file << ", " << p.bytes << " bytes}";
}
}  // namespace sizecut

namespace {

using sizecut::Piece;

// A write pass over a record instead of files: the loop the rotator runs, each piece recorded
// as the file it went into (counted from the current one) and the bytes written there. The
// k-th file stepped to holds held[k] bytes already (none past the list), and every write is
// whole but the one `shortAt` (counted from 0), which writes only `shortBytes`.
struct Record {
    std::vector<Piece> pieces;
    int64_t endSize = 0;  // of the current file after the pass
};
Record recordPass(int64_t fileSize, int64_t limit, uint64_t buffered, size_t shortAt = SIZE_MAX,
                  uint64_t shortBytes = 0, const std::vector<int64_t>& held = {}) {
    Record record;
    int64_t file = 0;
    record.endSize = sizecut::pass(
        fileSize, limit, buffered,
        [&] {
            ++file;
            const size_t step = static_cast<size_t>(file - 1);
            return step < held.size() ? held[step] : int64_t{0};
        },
        [&](uint64_t bytes) {
            const uint64_t written = record.pieces.size() == shortAt ? shortBytes : bytes;
            record.pieces.push_back(Piece{file, written});
            return written;
        });
    return record;
}

std::vector<Piece> piecesOfPass(int64_t fileSize, int64_t limit, uint64_t buffered) {
    return recordPass(fileSize, limit, buffered).pieces;
}

constexpr int64_t kLargestLimit = int64_t{2097151} * 1024;  // -fs 2097151
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(SizeCut, ThePiecesOfAPass) {
    struct Case {
        const char* what;
        int64_t fileSize;
        int64_t limit;
        uint64_t buffered;
        std::vector<Piece> pieces;
    } cases[] = {
        {"the worked example", 900, 1000, 2500, {{0, 100}, {1, 1000}, {2, 1000}, {3, 400}}},
        {"fits in the current file", 200, 1000, 500, {{0, 500}}},
        {"fills it exactly: it stays current", 0, 1000, 1000, {{0, 1000}}},
        {"one byte past the limit", 999, 1000, 2, {{0, 1}, {1, 1}}},
        {"whole files only", 0, 1000, 3000, {{0, 1000}, {1, 1000}, {2, 1000}}},
        {"a full file takes nothing more", 1000, 1000, 10, {{1, 10}}},
        {"a file over the limit takes nothing more",
         1500,
         1000,
         2500,
         {{1, 1000}, {2, 1000}, {3, 500}}},
        {"nothing buffered: no piece, no step", 1500, 1000, 0, {}},
        {"a limit of 0 counts as 1 byte", 0, 0, 4, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
        {"a negative limit: one step, never a cut", 0, -5, 6000, {{1, 6000}}},
        {"a negative limit from a file with lines", 700, -5, 3, {{1, 3}}},
        {"a file past 2 GiB under the largest limit",
         (int64_t{1} << 31) + 100,
         kLargestLimit,
         10,
         {{1, 10}}},
        {"a backlog past 4 GiB under the largest limit",
         0,
         kLargestLimit,
         5 * kGiB,
         {{0, uint64_t(kLargestLimit)},
          {1, uint64_t(kLargestLimit)},
          {2, 5 * kGiB - 2 * uint64_t(kLargestLimit)}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(piecesOfPass(c.fileSize, c.limit, c.buffered), c.pieces) << c.what;
    }
}

// Over every small case: the pieces give the buffer whole and in order, each file after the
// current one is filled to exactly the limit but the last, and no file passes the limit
// through a pass (a file already over it takes nothing).
TEST(SizeCut, EveryPassGivesTheExactStreamInFilesOfTheLimit) {
    for (int64_t limit = 1; limit <= 5; ++limit) {
        for (int64_t size = 0; size <= 8; ++size) {
            for (uint64_t buffered = 1; buffered <= 24; ++buffered) {
                const std::vector<Piece> pieces = piecesOfPass(size, limit, buffered);
                SCOPED_TRACE("limit " + std::to_string(limit) + ", file " + std::to_string(size) +
                             ", buffered " + std::to_string(buffered));
                ASSERT_FALSE(pieces.empty());
                uint64_t total = 0;
                for (size_t i = 0; i < pieces.size(); ++i) {
                    const Piece& p = pieces[i];
                    EXPECT_GT(p.bytes, 0u);
                    total += p.bytes;
                    const uint64_t before = p.file == 0 ? uint64_t(size) : 0;
                    EXPECT_LE(before + p.bytes, uint64_t(limit));
                    if (i + 1 < pieces.size()) {
                        EXPECT_EQ(before + p.bytes, uint64_t(limit));
                        EXPECT_EQ(pieces[i + 1].file, p.file + 1);
                    }
                }
                EXPECT_EQ(total, buffered);
                EXPECT_EQ(pieces.front().file, size >= limit ? 1 : 0);
            }
        }
    }
}

// A write that falls short ends the pass where it stopped: the cut stays there, and the
// current file is the one the short write went into, at the size it reached.
TEST(SizeCut, AShortWriteEndsThePassWhereItStopped) {
    struct Case {
        const char* what;
        size_t shortAt;
        uint64_t shortBytes;
        std::vector<Piece> pieces;
        int64_t endSize;
    } cases[] = {
        {"every write whole", SIZE_MAX, 0, {{0, 100}, {1, 1000}, {2, 1000}, {3, 400}}, 400},
        {"the first writes nothing", 0, 0, {{0, 0}}, 900},
        {"the first writes part", 0, 60, {{0, 60}}, 960},
        {"a later one writes part", 2, 999, {{0, 100}, {1, 1000}, {2, 999}}, 999},
    };
    for (const Case& c : cases) {
        const Record record = recordPass(900, 1000, 2500, c.shortAt, c.shortBytes);
        EXPECT_EQ(record.pieces, c.pieces) << c.what;
        EXPECT_EQ(record.endSize, c.endSize) << c.what;
    }
}

// A file stepped to can hold lines already (another run went on in the series after a
// recovery that could not finish): the piece it gets is cut from what it holds, so it is
// filled to the limit and no further.
TEST(SizeCut, AFileSteppedToIsCutFromWhatItHolds) {
    struct Case {
        const char* what;
        int64_t limit;
        std::vector<int64_t> held;
        std::vector<Piece> pieces;
        int64_t endSize;
    } cases[] = {
        {"the worked example", 1000, {300}, {{0, 100}, {1, 700}, {2, 1000}, {3, 700}}, 700},
        {"the last file stepped to",
         1000,
         {0, 0, 300},
         {{0, 100}, {1, 1000}, {2, 1000}, {3, 400}},
         700},
        {"one byte of room",
         1000,
         {999, 999},
         {{0, 100}, {1, 1}, {2, 1}, {3, 1000}, {4, 1000}, {5, 398}},
         398},
        {"a negative limit never cuts", -5, {300}, {{1, 2500}}, 2800},
    };
    for (const Case& c : cases) {
        const Record record = recordPass(900, c.limit, 2500, SIZE_MAX, 0, c.held);
        EXPECT_EQ(record.pieces, c.pieces) << c.what;
        EXPECT_EQ(record.endSize, c.endSize) << c.what;
    }
}

TEST(SizeCut, ABufferIsWrittenOutOnlyOnceItExceedsTheLimit) {
    struct Case {
        uint64_t buffered;
        int64_t limit;
        bool outgrown;
    } cases[] = {
        {1000, 1000, false}, {1001, 1000, true},
        {0, 1, false},       {uint64_t(kLargestLimit) + 1, kLargestLimit, true},
        {6000, -5, false},  // a negative limit never writes out
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sizecut::outgrown(c.buffered, c.limit), c.outgrown)
            << c.buffered << " buffered, limit " << c.limit;
    }
}

}  // namespace
