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

std::vector<Piece> pass(int64_t fileSize, int64_t limit, uint64_t buffered) {
    std::vector<Piece> pieces;
    int64_t file = 0;
    while (buffered > 0) {
        const Piece piece = next(fileSize, limit, buffered);
        file += piece.file;
        pieces.push_back(Piece{file, piece.bytes});
        fileSize = piece.file == 0 ? fileSize + static_cast<int64_t>(piece.bytes)
                                   : static_cast<int64_t>(piece.bytes);
        buffered -= piece.bytes;
    }
    return pieces;
}

}  // namespace sizecut
