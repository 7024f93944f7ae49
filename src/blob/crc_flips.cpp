#include "blob/crc_flips.h"

#include <new>

#include "format/checksum.h"

namespace ozarn {

bool crc16_bit_changes(uint64_t payload_len, uint64_t offset, uint64_t len, std::vector<uint16_t>& out) {
  try {
    out.assign(8 * len, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (len == 0) return true;
  // The last bit of the range, then one bit earlier each step: x times the
  // change of the bit after it.
  const uint8_t last = 0x01;
  uint16_t v = crc16_zeros(crc16_update(0, &last, 1), payload_len - offset - len);
  for (uint64_t i = 8 * len; i-- > 0;) {
    out[i] = v;
    v = static_cast<uint16_t>((v << 1) ^ ((v & 0x8000) ? 0x1021 : 0));
  }
  return true;
}

}  // namespace ozarn
