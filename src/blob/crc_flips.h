// The CRC-16 of a payload with bits flipped, from the CRC-16 before.
//
// The CRC-16 register is affine in the message: with init 0 it is
// M(x)·x^16 mod P, so flipping the bit with k bits after it in the payload
// changes the CRC-16 by x^(16+k) mod P, whatever the other bits are.  For
// one codeword's data range these changes are tabulated once per bit, and
// the CRC-16 of a candidate that differs from the payload in a few bits is
// the old one xor a few table entries.
#pragma once

#include <cstdint>
#include <vector>

namespace ozarn {

// out[i], i < 8·len: the change of the CRC-16 of a payload of payload_len
// bytes when bit i of the range [offset, offset + len) flips (bit 7 - i%8
// of byte offset + i/8, most significant first).  false when storage fails.
bool crc16_bit_changes(uint64_t payload_len, uint64_t offset, uint64_t len, std::vector<uint16_t>& out);

}  // namespace ozarn
