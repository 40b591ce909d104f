/*
 * Draws seeded piece sizes: about one draw in eight gives up to 2999 bytes, the rest 0 to 8, and
 * the last is clipped so they sum to total.
 */
#include "kit/pieces.h"

#include <algorithm>
#include <random>

namespace testutil {

std::vector<size_t> randomPieces(size_t total, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<size_t> pieces;
    for (size_t at = 0; at < total;) {
        const size_t drawn = random() % 8 == 0 ? random() % 3000 : random() % 9;
        const size_t n = std::min(drawn, total - at);
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

}  // namespace testutil
