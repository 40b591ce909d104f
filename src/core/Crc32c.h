// CRC-32C (Castagnoli) of a byte range, the check of every journal record: the SSE 4.2
// instruction where the processor has it (eight bytes a cycle), a table otherwise.
//   crc32c("123456789", 9) == 0xE3069283
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32c(const void* data, size_t length, uint32_t crc = 0);
