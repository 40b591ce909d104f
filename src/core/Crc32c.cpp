/*
 * crc32c inverts the running value, feeds the bytes to the SSE 4.2 CRC instruction when the
 * processor reports it, or else to a 256-entry table built on first use, and inverts the result.
 * Both paths take and return the uninverted state, so passing an earlier result as `crc` continues
 * the checksum over further bytes.
 */
#include "core/Crc32c.h"

#include <cstring>

namespace {

struct Table {
    uint32_t entries[256];
    Table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight single-bit steps per byte value: each shift folds the constant in when the bit
            // shifted out is 1.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};

uint32_t bySoftware(const unsigned char* p, size_t length, uint32_t crc) {
    static const Table table;
    for (size_t i = 0; i < length; ++i) crc = table.entries[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t byInstruction(const unsigned char* p, size_t length,
                                                         uint32_t crc) {
    uint64_t c = crc;
    for (; length >= 8; p += 8, length -= 8) {
        uint64_t word;
        // memcpy reads the eight bytes whatever their alignment in the buffer.
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    // The zero to seven bytes left over go through the one-byte form of the instruction.
    for (; length > 0; ++p, --length) c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}

bool hasInstruction() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

}  // namespace

uint32_t crc32c(const void* data, size_t length, uint32_t crc) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (hasInstruction()) return ~byInstruction(p, length, crc);
#endif
    return ~bySoftware(p, length, crc);
}
