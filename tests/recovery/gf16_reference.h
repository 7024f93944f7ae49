// GF(2^16) written from its definition alone, for checking the record's
// code: polynomial multiplication bit by bit reduced by x^16 + x^12 + x^3 +
// x + 1, inverses by exponentiation (a^(2^16 - 2)), and the symbol layout
// of a block (in 128-byte chunks, symbol j's low byte at j and high byte at
// 64 + j).
#pragma once

#include <cstdint>
#include <vector>

namespace ozarn_test {

inline uint16_t ref_gf16_mul(uint16_t a, uint16_t b) {
  uint32_t r = 0, x = a;
  for (int i = 0; i < 16; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x10000) x ^= 0x1100b;
  }
  return static_cast<uint16_t>(r);
}

inline uint16_t ref_gf16_inv(uint16_t a) {
  uint16_t r = 1, p = a;
  for (uint32_t e = 65534; e; e >>= 1) {
    if (e & 1) r = ref_gf16_mul(r, p);
    p = ref_gf16_mul(p, p);
  }
  return r;
}

inline uint16_t ref_symbol(const uint8_t* block, size_t j) {
  const size_t chunk = j / 64 * 128, k = j % 64;
  return static_cast<uint16_t>(block[chunk + k] | block[chunk + 64 + k] << 8);
}

inline void ref_put_symbol(uint8_t* block, size_t j, uint16_t v) {
  const size_t chunk = j / 64 * 128, k = j % 64;
  block[chunk + k] = static_cast<uint8_t>(v);
  block[chunk + 64 + k] = static_cast<uint8_t>(v >> 8);
}

// dst ^= c · src over whole blocks of n bytes.
inline void ref_mul_add(uint16_t c, const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t j = 0; j < n / 2; ++j) ref_put_symbol(dst, j, ref_symbol(dst, j) ^ ref_gf16_mul(c, ref_symbol(src, j)));
}

}  // namespace ozarn_test
