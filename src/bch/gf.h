// GF(2^m) arithmetic and the generator-remainder register.
//
// Field elements are polynomial-basis bit vectors (bit i = coefficient of
// alpha^i, alpha = 2).  One process-wide slot caches the log/antilog tables
// of the most recently requested m.
//
// Parity register: parity_bytes bytes holding parity_bits bits, most
// significant bit first from byte 0; the padding bits at the end stay zero.
// Feeding the data bits of a codeword and then its parity bits leaves
// x^parity_bits · c(x) mod g(x), zero exactly for a codeword.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bch/catalogue.h"

namespace ozarn {

// Constants for multiplying in GF(2^m) without tables: a carry-less product
// of degree <= 2m - 2 is reduced by Barrett's method with mu.
struct GfField {
  int m = 0;
  uint32_t n = 0;     // 2^m - 1, also the element mask
  uint32_t poly = 0;  // primitive polynomial with the x^m term
  uint32_t mu = 0;    // floor(x^(2m) / poly)
};
GfField gf_field(int m, uint32_t poly);

struct GfTables {
  int m = 0;
  uint32_t n = 0;               // 2^m - 1
  uint32_t poly = 0;            // primitive polynomial with the x^m term
  bool shift_multiply = false;  // m > 16
  std::vector<uint32_t> antilog;  // 2^m entries: antilog[i] = alpha^i, antilog[n] = 1
  std::vector<uint32_t> log;      // 2^m entries: log[alpha^i] = i, log[0] = 0
  // Derived once per m for the root finders.
  GfField field;
  uint32_t trace_mask = 0;        // Tr(c) = parity of (c & trace_mask)
  uint32_t quadratic[32] = {};    // for Tr(c) = 0, y = XOR of quadratic[i] over the set bits i of c solves y^2 + y = c
};

// Borrowed reference to the tables of m, built on first use and kept for
// the life of the process (safe to share between threads); nullptr when m
// has no field here (a failed allocation throws std::bad_alloc).
const GfTables* gf_tables(int m);

uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables& tables);
// a[i] = a[i] · b[i] for i < n, in one pass (for updating many syndromes or
// flip contributions at once).
void gf_mul_array(uint32_t* a, const uint32_t* b, int n, const GfTables& tables);

// alpha^e and alpha^-e for any e >= 0.
inline uint32_t a_pow(uint64_t e, const GfTables& tables) { return tables.antilog[e % tables.n]; }
inline uint32_t a_pow_neg(uint64_t e, const GfTables& tables) {
  const uint64_t r = e % tables.n;
  return r == 0 ? 1 : tables.antilog[tables.n - r];
}
inline uint32_t gf_sqr(uint32_t a, const GfTables& tables) { return gf_mul(a, a, tables); }
// 1 / a for a != 0, by the extended Euclidean algorithm on the bit
// polynomials (no table access).
inline uint32_t gf_inv(uint32_t a, uint32_t poly) {
  uint32_t u = a, v = poly, g1 = 1, g2 = 0;
  while (u != 1) {
    int j = (31 - __builtin_clz(u)) - (31 - __builtin_clz(v));
    if (j < 0) {
      std::swap(u, v);
      std::swap(g1, g2);
      j = -j;
    }
    u ^= v << j;
    g1 ^= g2 << j;
  }
  return g1;
}
inline uint32_t gf_trace(uint32_t c, const GfTables& tables) {
  return static_cast<uint32_t>(__builtin_popcount(c & tables.trace_mask) & 1);
}

inline constexpr int BCH_GENERATOR_REGISTER_BYTES = 96;
inline constexpr int BCH_REGISTER_WORDS = BCH_GENERATOR_REGISTER_BYTES / 8;

// The register is also kept as up to 12 64-bit words, left-aligned: register
// bit 0 (the coefficient of x^(parity_bits-1)) is bit 63 of word 0, bytes in
// big-endian order, so word form and byte form hold the same bit string.
//
// Two ways of feeding whole words, giving identical registers:
//  - slicing-by-8: 8 tables of 256 entries, one per byte lane:
//    slices[(z·256 + v)·words ...] is the register after feeding byte v
//    followed by z zero bytes into an all-zero register;
//  - carry-less folding (x86-64 with PCLMULQDQ): the input is kept as an
//    unreduced polynomial congruent to it modulo g, and every 256 new bits
//    fold its top four words back with the products t_i · (x^e_i mod g);
//    the short result then goes through the tables once.
struct BchEncoder;
// Feeds len bytes into the word register reg; when copy is not null the
// bytes are also copied there on the way (encoding reads its data once).
using BchFeedFn = void (*)(const BchEncoder& enc, uint64_t* reg, const uint8_t* data, uint64_t len, uint8_t* copy);

struct BchEncoder {
  const BchCode* code = nullptr;
  int parity_bits = 0;
  int parity_bytes = 0;
  uint8_t generator[BCH_GENERATOR_REGISTER_BYTES] = {};  // g without its leading term, register layout
  std::vector<uint8_t> table;                              // 256 × parity_bytes
  int words = 0;                                           // ceil(parity_bits / 64)
  uint64_t generator_words[BCH_REGISTER_WORDS] = {};       // generator in word form
  std::vector<uint64_t> slices;                            // 8 × 256 × words
  int fold_words = 0;                                      // words rounded up to a multiple of 4
  std::vector<uint64_t> fold;  // 4 × fold_words: x^(64·(fold_words + i) + 256) mod g, low word first
  BchFeedFn feed = nullptr;           // fastest path for this processor
  BchFeedFn feed_portable = nullptr;  // slicing-by-8 alone
};
std::unique_ptr<BchEncoder> bch_encoder_new(const BchCode& code);  // nullptr for a code not in the catalogue
void bch_encoder_free(std::unique_ptr<BchEncoder>& enc);

// The encoder of a catalogue code, built once on first use and shared
// read-only by every caller and thread for the rest of the process; nullptr
// when code is not a catalogue row (a failed allocation throws std::bad_alloc).
const BchEncoder* bch_encoder_for(const BchCode& code);

// parity (parity_bytes) = register after feeding len data bytes into an
// all-zero register: the parity of a codeword carrying those data bytes.
void bch_parity(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint8_t* parity);
// Writes the len data bytes and their parity_bytes parity bytes to out in one
// pass over the data.  out must not overlap data except by being equal to it.
void bch_encode_into(const uint8_t* data, uint64_t len, const BchEncoder& enc, uint8_t* out);
// True when data ‖ parity is a codeword (its remainder is zero); the padding
// bits of the last parity byte are not read.
bool bch_is_codeword(const uint8_t* data, uint64_t len, const uint8_t* parity, const BchEncoder& enc);

void bch_shift_byte(uint8_t* reg, uint8_t byte, const BchEncoder& enc);
void bch_shift_bit(uint8_t* reg, int bit, const uint8_t* generator, int parity_bytes);
// out (parity_bytes) = register after the len data bytes and then the stored parity.
void bch_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity, const BchEncoder& enc, uint8_t* out);
// First nbits bits of bits (msb of byte 0 first) as a polynomial evaluated at x.
uint32_t bch_eval_remainder(const uint8_t* bits, int nbits, uint32_t x, uint32_t poly, int m);

}  // namespace ozarn
