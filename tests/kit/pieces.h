// Cutting a byte stream into pieces, as a connection's reads may: for the tests and fuzz
// targets of parsers that must give the same whatever the cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testutil {

// Sizes of pieces that add up to `total`, drawn from `seed` (the same seed, the same cuts):
// mostly 0 to 8 bytes, now and then up to 3000, so that cuts fall inside every part of a
// frame and some pieces hold several frames. A piece of 0 bytes is a read that gave nothing.
std::vector<size_t> randomPieces(size_t total, uint32_t seed);

}  // namespace testutil
