#include "files/SizeCut.h"

#include <algorithm>

namespace sizecut {

Piece next(int64_t fileSize, int64_t limit, uint64_t buffered) {
    if (limit < 0) return Piece{1, buffered};
    const uint64_t max = limit == 0 ? 1 : static_cast<uint64_t>(limit);
    const uint64_t size = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;
    // A file at or over the limit takes nothing more: the next one begins empty.
    if (size >= max) return Piece{1, std::min(buffered, max)};
    return Piece{0, std::min(buffered, max - size)};
}

}  // namespace sizecut
