// The 82 built-in binary BCH codes (m = 7..22, t in {1,2,4,8,16,32} with
// 8·m·t <= 2^m - 1), their generator polynomials, and the size formulas of a
// protected blob:  ceil(L / k) codewords, each k data bytes (the last fewer)
// followed by ceil(m·t / 8) parity bytes; an empty payload is the parity alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozarn {

struct BchCode {
  uint16_t id;                // 1..82
  uint8_t m;                  // GF(2^m), 7..22
  uint8_t t;                  // bit errors corrected per codeword
  uint16_t parity_bits;       // m·t, the degree of the generator
  uint32_t n;                 // 2^m - 1
  uint16_t generator_bytes;   // ceil((parity_bits + 1) / 8)
  uint16_t generator_offset;  // offset of the generator in the pool
};

inline constexpr int BCH_CODE_COUNT = 82;

// Primitive polynomial of GF(2^m) including the x^m term (7 <= m <= 22), else 0.
uint32_t bch_primitive_poly(int m);

// Generator pool: id order from offset 0, coefficient of x^i at bit (i mod 8)
// of byte generator_offset + i/8, leading term included.  1613 bytes.
const uint8_t* bch_generator_pool();
size_t bch_generator_pool_size();

const BchCode* bch_code_by_id(uint32_t id);        // row or nullptr
int bch_t_for_level(unsigned level);              // 0,1,2,4,8,16,32,32; -1 above 7
const BchCode* bch_pick_code(uint64_t blob_len, int t);  // smallest m holding it in one codeword

uint32_t bch_parity_bytes(const BchCode& code);   // ceil(parity_bits / 8)
uint64_t bch_data_bytes(const BchCode& code);     // k = floor((n - parity_bits) / 8)
uint64_t bch_codeword_size(uint64_t len, const BchCode& code);  // len + parity bytes; 0 if beyond 64 bits
// Bytes of the protected blob of L data bytes; 0 when that size would not
// fit in 64 bits (0 is never a valid protected size).
uint64_t bch_protected_size(uint64_t L, const BchCode& code);
// Number of codewords of a protected blob of L data bytes (1 for L = 0).
uint64_t bch_codeword_count(uint64_t L, const BchCode& code);

}  // namespace ozarn
