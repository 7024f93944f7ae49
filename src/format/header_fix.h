// Correction of a small header protected by a CRC-32 of its leading bytes.
//
// The CRC-32 is affine in the message, so flipping a set of bits changes the
// syndrome  crc32(h[0..n)) xor le32(h[n..n+4))  by the xor of the changes
// each single flip makes, whatever the header holds.  The change of every
// one- and two-bit pattern over the n + 4 bytes is computed once and kept in
// a sorted table; a damaged header's syndrome then names its pattern by one
// binary search.  Up to at least n = 78 the syndromes of all patterns of one
// or two bits are distinct and non-zero, so the pattern found is the only one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozarn {

// crc32 of the first crc_len bytes xor the CRC stored little-endian after
// them: 0 when the header checks.
uint32_t header_syndrome(const uint8_t* h, size_t crc_len);

struct BitFlips {
  int count = 0;      // 0 (nothing to flip), 1 or 2
  uint32_t bit[2] = {};  // bit positions: byte * 8 + bit (0 = least significant)
};

// The one- or two-bit pattern over h[0 .. crc_len + 4) whose flip makes the
// syndrome 0; false when none has that syndrome.  crc_len is at most 80.
bool find_bit_flips(const uint8_t* h, size_t crc_len, BitFlips* out);

// find_bit_flips, then the flips applied to h.  -1 when no pattern fits,
// else the number of bits flipped (0 when the header already checked).
int correct_header_bits(uint8_t* h, size_t crc_len);

}  // namespace ozarn
