// What a correction does to the CRC-16 of a payload.  The CRC-16 is affine
// in the message, and a register started from 0 is linear, so replacing a
// block of a payload changes the payload's CRC-16 by the register of the
// two blocks' difference moved past the bytes after it:
//   crc16(M with [o, o+l) replaced by B)
//     = crc16(M) ^ crc16_zeros(crc16_update(0, M[o..o+l)) ^ crc16_update(0, B), len(M) - o - l)
// so a correction is checked without reading the payload again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/checksum.h"

namespace ozarn {

// The register of a block alone (from 0).
inline uint16_t block_crc_reg(const uint8_t* p, size_t n) { return crc16_update(0, p, n); }

// The change to the payload's CRC-16 when a block whose register is
// old_reg becomes one whose register is new_reg, tail payload bytes
// following it.
inline uint16_t crc16_delta(uint16_t old_reg, uint16_t new_reg, uint64_t tail) {
  return crc16_zeros(static_cast<uint16_t>(old_reg ^ new_reg), tail);
}

// The same for the block's bytes before and after, len bytes each.
inline uint16_t crc16_delta(const uint8_t* before, const uint8_t* after, size_t len, uint64_t tail) {
  return crc16_delta(block_crc_reg(before, len), block_crc_reg(after, len), tail);
}

}  // namespace ozarn
