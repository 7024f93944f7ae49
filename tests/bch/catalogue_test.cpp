/*
 * Checks the table of 82 binary BCH codes and the functions around it: rows and derived sizes
 * first, then field polynomials and packed generators, then the choice of a code for a length and
 * the size arithmetic up to 64-bit overflow. Expected values come from literals, closed formulas
 * or the ref_ helpers. The first test fixes the order the others build on: ids rise with m, and
 * with t inside one m.
 */
#include "bch/catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "support/bch_reference.h"

using namespace ozarn;
using ozarn_test::ref_generator_coef;
using ozarn_test::ref_gf_mul;
using ozarn_test::ref_gf_pow;

namespace {

const BchCode& code(uint32_t id) {
  const BchCode* c = bch_code_by_id(id);
  EXPECT_NE(c, nullptr) << id;
  return *c;
}

TEST(BchCatalogue, RowsFollowTheGridInIdOrder) {
  int id = 1;
  for (int m = 7; m <= 22; ++m) {
    for (int t : {1, 2, 4, 8, 16, 32}) {
      // A row exists only when its m * t parity bits take at most one eighth of n. For m = 7, n is
      // 127: t = 2 gives 112 and stays, t = 4 gives 224 and drops out, so m = 8 starts at id 3.
      if (8ull * m * t > (1ull << m) - 1) continue;
      const BchCode* c = bch_code_by_id(id);
      ASSERT_NE(c, nullptr) << id;
      EXPECT_EQ(c->id, id);
      EXPECT_EQ(c->m, m);
      EXPECT_EQ(c->t, t);
      EXPECT_EQ(c->parity_bits, m * t);
      EXPECT_EQ(c->n, (1u << m) - 1);
      EXPECT_EQ(c->generator_bytes, (m * t + 8) / 8);
      ++id;
    }
  }
  EXPECT_EQ(id, 83);
  // 0x10001 would turn into the valid id 1 if the lookup cut its argument to 16 bits.
  for (uint32_t bad : {0u, 83u, 0xffffu, 0x10001u}) EXPECT_EQ(bch_code_by_id(bad), nullptr) << bad;
  const BchCode& c58 = code(0x3a);
  EXPECT_EQ(c58.m, 18);
  EXPECT_EQ(c58.t, 32);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(code(77 + i).m, 22);
    EXPECT_EQ(code(77 + i).t, 1 << i);
  }
}

TEST(BchCatalogue, TellingRows) {
  struct Row {
    int id, m, t, parity_bits;
    uint64_t k;
    uint32_t p;
    uint64_t codeword;
  };
  // k is n minus the parity bits, rounded down to bytes, and p is the parity rounded up. For id 2
  // that is (127 - 14) / 8 = 14 and 14 bits in 2 bytes, together 16.
  const Row rows[] = {
      {1, 7, 1, 7, 15, 1, 16},
      {2, 7, 2, 14, 14, 2, 16},
      {3, 8, 1, 8, 30, 1, 31},
      {11, 10, 8, 80, 117, 10, 127},
      {22, 12, 32, 384, 463, 48, 511},
      {58, 18, 32, 576, 32695, 72, 32767},
      {77, 22, 1, 22, 524285, 3, 524288},
      {82, 22, 32, 704, 524199, 88, 524287},
  };
  for (const Row& r : rows) {
    const BchCode& c = code(r.id);
    EXPECT_EQ(c.m, r.m) << r.id;
    EXPECT_EQ(c.t, r.t) << r.id;
    EXPECT_EQ(c.parity_bits, r.parity_bits) << r.id;
    EXPECT_EQ(bch_data_bytes(c), r.k) << r.id;
    EXPECT_EQ(bch_parity_bytes(c), r.p) << r.id;
    EXPECT_EQ(bch_codeword_size(r.k, c), r.codeword) << r.id;
  }
}

TEST(BchCatalogue, PrimitivePolynomialsArePrimitive) {
  const uint32_t expect[] = {0xef,   0x12b,   0x3e3,   0x74d,   0xe27,   0x1745,   0x294b,   0x4627,
                             0xb3d7, 0x15fbd, 0x311ad, 0x4f0cf, 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d};
  EXPECT_EQ(bch_primitive_poly(6), 0u);
  EXPECT_EQ(bch_primitive_poly(23), 0u);
  for (int m = 7; m <= 22; ++m) {
    const uint32_t poly = bch_primitive_poly(m);
    ASSERT_EQ(poly, expect[m - 7]);
    // alpha = 2 has order exactly n: alpha^n = 1 and alpha^(n/q) != 1 for
    // every prime q dividing n.
    const uint64_t n = (1ull << m) - 1;
    EXPECT_EQ(ref_gf_pow(2, n, poly, m), 1u) << m;
    uint64_t rest = n;
    for (uint64_t q = 2; rest > 1; ++q) {
      // Once q * q exceeds rest, what is left is prime, so q jumps straight to it. For n = 255 the
      // loop takes 3 and 5, then jumps from 6 to 17.
      if (q * q > rest) q = rest;
      if (rest % q) continue;
      while (rest % q == 0) rest /= q;
      EXPECT_NE(ref_gf_pow(2, n / q, poly, m), 1u) << m << " q=" << q;
    }
  }
}

TEST(BchCatalogue, GeneratorPoolCheckValues) {
  ASSERT_EQ(bch_generator_pool_size(), 1613u);
  const uint8_t* pool = bch_generator_pool();
  // Generators lie end to end, low-order byte first. Byte 0 is the generator of id 1, equal to the
  // field polynomial because t = 1 needs only the minimal polynomial of alpha; bytes 3 and 4 are
  // id 3, 0x12b.
  EXPECT_EQ(pool[0], 0xef);
  EXPECT_EQ(pool[1], 0xed);
  EXPECT_EQ(pool[2], 0x68);
  EXPECT_EQ(pool[3], 0x2b);
  EXPECT_EQ(pool[4], 0x01);
  EXPECT_EQ(pool[5], 0xe3);
  EXPECT_EQ(pool[6], 0xcb);
  EXPECT_EQ(pool[7], 0x01);
  uint32_t offset = 0;
  for (uint32_t id = 1; id <= 82; ++id) {
    const BchCode& c = code(id);
    EXPECT_EQ(c.generator_offset, offset) << id;
    offset += c.generator_bytes;
    // Degree exactly parity_bits: leading coefficient 1, nothing above it.
    EXPECT_EQ(ref_generator_coef(c, c.parity_bits), 1) << id;
    EXPECT_EQ(ref_generator_coef(c, 0), 1) << id;
    for (int i = c.parity_bits + 1; i < 8 * c.generator_bytes; ++i) EXPECT_EQ(ref_generator_coef(c, i), 0) << id;
  }
  EXPECT_EQ(offset, 1613u);
}

// Independently of the construction: alpha^1 .. alpha^2t are roots of every
// generator, and the odd powers lie in t distinct cyclotomic cosets of size m,
// so the lcm of their minimal polynomials has degree m·t = deg g; a monic g
// of that degree divisible by the lcm is the lcm itself.
TEST(BchCatalogue, GeneratorsHaveTheDesignedRoots) {
  for (uint32_t id = 1; id <= 82; ++id) {
    const BchCode& c = code(id);
    const uint32_t poly = bch_primitive_poly(c.m);
    std::set<uint64_t> leaders;
    for (uint64_t i = 1; i < 2u * c.t; i += 2) {
      uint64_t e = i, lead = i;
      int size = 0;
      // Doubling the exponent modulo n walks one coset, and its least member names it. For m = 7
      // and i = 3 the walk is 6, 12, 24, 48, 96, 65, 3: size 7, leader 3.
      do {
        e = (2 * e) % c.n;
        lead = std::min(lead, e);
        ++size;
      } while (e != i);
      EXPECT_EQ(size, c.m) << id;
      leaders.insert(lead);
    }
    EXPECT_EQ(leaders.size(), c.t) << id;
    for (int j = 1; j <= 2 * c.t; ++j) {
      const uint32_t x = ref_gf_pow(2, j, poly, c.m);
      uint32_t v = 0;
      for (int i = c.parity_bits; i >= 0; --i)
        v = ref_gf_mul(v, x, poly, c.m) ^ static_cast<uint32_t>(ref_generator_coef(c, i));
      EXPECT_EQ(v, 0u) << "id " << id << " alpha^" << j;
    }
  }
}

TEST(BchCatalogue, LevelTable) {
  const int expect[] = {0, 1, 2, 4, 8, 16, 32, 32};
  for (unsigned level = 0; level < 8; ++level) EXPECT_EQ(bch_t_for_level(level), expect[level]);
  EXPECT_EQ(bch_t_for_level(8), -1);
  EXPECT_EQ(bch_t_for_level(~0u), -1);
}

TEST(BchCatalogue, PickCodeExamplesAndLimits) {
  struct Case {
    uint64_t len;
    int t;
    int id;  // 0 = none
  };
  // A length equal to k still fits and one more byte moves to the next m: 117 gives id 11, 118
  // gives id 15. The last case is 2^61 bytes, whose bit count wraps to 0 in 64 bits and must not
  // pass as a short blob.
  const Case cases[] = {
      {0, 8, 11},       {117, 8, 11},       {118, 8, 15},
      {1000, 8, 26},    {4096, 8, 44},      {65536, 8, 68},
      {15, 1, 1},       {16, 1, 3},         {0, 1, 1},
      {0, 2, 2},        {0, 4, 7},          {0, 16, 16},
      {0, 32, 22},      {524285, 1, 77},    {524286, 1, 0},
      {524282, 2, 78},  {524283, 2, 0},     {524276, 4, 79},
      {524277, 4, 0},   {524265, 8, 80},    {524266, 8, 0},
      {524243, 16, 81}, {524244, 16, 0},    {524199, 32, 82},
      {524200, 32, 0},  {UINT64_MAX, 1, 0}, {UINT64_MAX / 8 + 1, 8, 0},
  };
  for (const Case& k : cases) {
    const BchCode* c = bch_pick_code(k.len, k.t);
    EXPECT_EQ(c ? c->id : 0, k.id) << "len " << k.len << " t " << k.t;
  }
  for (int t : {-1, 0, 3, 5, 31, 33, 64})
    for (uint64_t len : {0ull, 1ull, 100ull, 1000000ull}) EXPECT_EQ(bch_pick_code(len, t), nullptr) << t;
  // The first fit is the smallest m whose k holds the blob.
  for (int t : {1, 2, 4, 8, 16, 32}) {
    for (uint64_t len = 0; len < 600000; len = len * 3 + 7) {
      const BchCode* c = bch_pick_code(len, t);
      if (!c) continue;
      EXPECT_LE(len, bch_data_bytes(*c));
      // Ids rise with m, so if each earlier row of the same t is too small, the chosen m is the
      // smallest.
      for (uint32_t id = 1; id < c->id; ++id)
        if (code(id).t == t) {
          EXPECT_GT(len, bch_data_bytes(code(id)));
        }
    }
  }
}

TEST(BchCatalogue, ProtectedSizes) {
  struct Case {
    uint64_t len;
    int id;
    uint64_t size;
  };
  // Size is the length plus p for each started codeword: 1000000 bytes with k = 524199 need 2
  // codewords, hence 176 extra. An empty blob still takes one codeword, which is parity alone.
  const Case cases[] = {
      {100, 1, 107},
      {100, 11, 110},
      {1000000, 82, 1000176},
      {1000000, 77, 1000006},
      {0, 1, 1},
      {0, 11, 10},
      {0, 82, 88},
      {15, 1, 16},
      {16, 1, 18},
      {117, 11, 127},
      {118, 11, 138},
      {524199, 82, 524287},
      {524200, 82, 524376},
  };
  for (const Case& k : cases) EXPECT_EQ(bch_protected_size(k.len, code(k.id)), k.size) << k.len << " id " << k.id;
  EXPECT_EQ(bch_codeword_count(0, code(1)), 1u);
  EXPECT_EQ(bch_codeword_count(15, code(1)), 1u);
  EXPECT_EQ(bch_codeword_count(16, code(1)), 2u);
  EXPECT_EQ(bch_codeword_count(100, code(1)), 7u);
  EXPECT_EQ(bch_codeword_count(UINT64_MAX, code(1)), UINT64_MAX / 15);  // 2^64 - 1 = 15 · q exactly
}

// Lengths come from untrusted headers: a size that would not fit in 64 bits
// is 0, never a wrapped small value.
TEST(BchCatalogue, ProtectedSizeNeverWraps) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (uint32_t id : {1u, 2u, 11u, 22u, 80u, 82u}) {
    const BchCode& c = code(id);
    const uint64_t k = bch_data_bytes(c), p = bch_parity_bytes(c);
    for (uint64_t L : {max, max - 1, max - k, max / 2, max / 16}) {
      const uint64_t s = bch_protected_size(L, c);
      if (s != 0) {
        EXPECT_EQ(s - L, p * bch_codeword_count(L, c)) << id;
      }
    }
    EXPECT_EQ(bch_protected_size(max, c), 0u) << id;
    // bch_codeword_size is held only to the 64-bit limit here, not to k: max - p plus p is exactly
    // max, and one byte more yields 0.
    EXPECT_EQ(bch_codeword_size(max - p, c), max) << id;
    EXPECT_EQ(bch_codeword_size(max - p + 1, c), 0u) << id;
    // The largest L whose protected size fits: whole codewords of k + p
    // bytes, then the data bytes of a last codeword that still fit.
    const uint64_t whole = max / (k + p);
    const uint64_t left = max - whole * (k + p);
    // A last codeword needs p bytes of parity before it can hold any data. For id 1, left is 15
    // and p is 1, so 14 data bytes fit and the total is exactly max.
    const uint64_t L_max = whole * k + (left > p ? left - p : 0);
    EXPECT_EQ(bch_protected_size(L_max, c), left > p ? max : whole * (k + p)) << id;
    EXPECT_EQ(bch_protected_size(L_max + 1, c), 0u) << id;
  }
}

}  // namespace
