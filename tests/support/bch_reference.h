// Plain, deliberately slow reference versions of the BCH arithmetic, written
// separately from the library so that the fast paths can be checked against
// them: shift-and-add field products, a one-bit-at-a-time generator
// remainder, and polynomial evaluation.
#pragma once

#include <cstdint>
#include <vector>

#include "bch/catalogue.h"

namespace ozarn_test {

// a·b in GF(2^m) modulo poly (x^m term included), one bit of b at a time.
inline uint32_t ref_gf_mul(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t p = 0;
  for (int i = 0; i < m; ++i) {
    if ((b >> i) & 1) p ^= a;
    a <<= 1;
    if (a & (1u << m)) a ^= poly;
  }
  return p;
}

inline uint32_t ref_gf_pow(uint32_t a, uint64_t e, uint32_t poly, int m) {
  uint32_t r = 1;
  while (e) {
    if (e & 1) r = ref_gf_mul(r, a, poly, m);
    a = ref_gf_mul(a, a, poly, m);
    e >>= 1;
  }
  return r;
}

// Coefficient i of the code's generator, read from the pool (bit i mod 8 of
// byte offset + i/8).
inline int ref_generator_coef(const ozarn::BchCode& code, int i) {
  const uint8_t* g = ozarn::bch_generator_pool() + code.generator_offset;
  return (g[i / 8] >> (i % 8)) & 1;
}

// Bit i of a byte string, most significant bit of byte 0 first.
inline int ref_bit(const uint8_t* s, uint64_t i) { return (s[i / 8] >> (7 - i % 8)) & 1; }

// The parity register after feeding nbits bits of s (msb first) into
// `start` (parity_bytes bytes, or all zero when empty), one bit at a time:
// r = (r·x + bit·x^P) mod g, with r kept as a plain polynomial (bit i of the
// word array = coefficient of x^i), then laid out as a register (the
// coefficient of x^(P-1) in the top bit of byte 0).
inline std::vector<uint8_t> ref_register(const ozarn::BchCode& code, const uint8_t* s, uint64_t nbits,
                                         std::vector<uint8_t> start = {}) {
  const int P = code.parity_bits;
  const int pb = (P + 7) / 8;
  const int nw = P / 64 + 1;
  std::vector<uint64_t> r(nw, 0), g(nw, 0);
  for (int i = 0; i <= P; ++i)
    if (ref_generator_coef(code, i)) g[i / 64] |= uint64_t{1} << (i % 64);
  if (!start.empty())
    for (int j = 0; j < P; ++j)
      if (ref_bit(start.data(), j)) r[(P - 1 - j) / 64] |= uint64_t{1} << ((P - 1 - j) % 64);
  for (uint64_t i = 0; i < nbits; ++i) {
    const int top = static_cast<int>((r[(P - 1) / 64] >> ((P - 1) % 64)) & 1);
    for (int w = nw - 1; w > 0; --w) r[w] = (r[w] << 1) | (r[w - 1] >> 63);
    r[0] <<= 1;
    r[P / 64] &= ~(uint64_t{1} << (P % 64));
    if (top ^ ref_bit(s, i))
      for (int w = 0; w < nw; ++w) r[w] ^= g[w];
    r[P / 64] &= ~(uint64_t{1} << (P % 64));
  }
  std::vector<uint8_t> out(pb, 0);
  for (int j = 0; j < P; ++j)
    if ((r[(P - 1 - j) / 64] >> ((P - 1 - j) % 64)) & 1) out[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
  return out;
}

// The parity of a codeword carrying len data bytes.
inline std::vector<uint8_t> ref_parity(const ozarn::BchCode& code, const uint8_t* data, uint64_t len) {
  return ref_register(code, data, 8 * len);
}

// The remainder of a received codeword: data bits then the parity_bits
// parity bits.
inline std::vector<uint8_t> ref_remainder(const ozarn::BchCode& code, const uint8_t* data, uint64_t len,
                                          const uint8_t* parity) {
  std::vector<uint8_t> r = ref_register(code, data, 8 * len);
  return ref_register(code, parity, code.parity_bits, r);
}

// The nbits bits of s (msb first; first bit the highest power) evaluated at x.
inline uint32_t ref_eval(const uint8_t* s, uint64_t nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t r = 0;
  for (uint64_t i = 0; i < nbits; ++i) r = ref_gf_mul(r, x, poly, m) ^ static_cast<uint32_t>(ref_bit(s, i));
  return r;
}

}  // namespace ozarn_test
