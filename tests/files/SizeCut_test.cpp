#include "files/SizeCut.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(sizecut::pass(c.fileSize, c.limit, c.buffered), c.pieces) << c.what;
    }
}

// Over every small case: the pieces give the buffer whole and in order, each file after the
// current one is filled to exactly the limit but the last, and no file passes the limit
// through a pass (a file already over it takes nothing).
TEST(SizeCut, EveryPassGivesTheExactStreamInFilesOfTheLimit) {
    for (int64_t limit = 1; limit <= 5; ++limit) {
        for (int64_t size = 0; size <= 8; ++size) {
            for (uint64_t buffered = 1; buffered <= 24; ++buffered) {
                const std::vector<Piece> pieces = sizecut::pass(size, limit, buffered);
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
