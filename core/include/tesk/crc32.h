// CRC-32 with the IEEE 802.3 polynomial in its reflected form (0xEDB88320),
// initial value and final XOR 0xFFFFFFFF: the checksum zlib's crc32()
// computes, which binary index headers carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tesk {

// Continues `crc` (the result of an earlier call, 0 to start) over `bytes`,
// so crc32(crc32(0, a), b) == crc32(0, a + b), as with zlib.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes);

inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(0, bytes); }

}  // namespace tesk
