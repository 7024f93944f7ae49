// The GF(2^8) field, the multiply-add kernels and the Cauchy code against
// plain references written here: multiplication by shift and reduction,
// inverses by search, and an erasure decode by Gaussian elimination.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "recovery/gf256.h"
#include "support/rs_encoder.h"

namespace {

// Checks the field arithmetic from the bottom up: the scalar product and inverse over their whole
// input range, then the bulk multiply-add kernels, then the Cauchy coefficients, and last an
// erasure solve that puts these together. Zero has no inverse, so inverses are compared from a = 1
// on. The expected values come from the reference functions, so an error in the library's own
// product cannot cancel itself out.
TEST(Gf256, MultiplicationAndInverseMatchTheReferenceEverywhere) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(ozarn::gf256_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                ozarn_test::ref_gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    if (a) {
      ASSERT_EQ(ozarn::gf256_inv(static_cast<uint8_t>(a)), ozarn_test::ref_gf_inv(static_cast<uint8_t>(a)));
    }
  }
}

// The source starts at offset 2 and the destination at offset 1, so a kernel cannot count on
// aligned pointers. Of the three spare bytes, one lies before the n written bytes and two after
// them.
TEST(Gf256, EveryKernelMatchesThePlainLoopAtEveryLengthAndOffset) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 31u, 63u, 64u, 65u, 200u, 1024u, 4099u}) {
    for (int c : {0, 1, 2, 0x1d, 0x80, 0xff, static_cast<int>(rng() & 0xff)}) {
      std::vector<uint8_t> src(n + 3), want(n + 3), fast(n + 3), portable(n + 3);
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      // The kernels XOR into what is already there, so all three destinations must begin with the
      // same random bytes.
      for (size_t i = 0; i < want.size(); ++i) want[i] = fast[i] = portable[i] = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> dst0 = fast;
      for (size_t i = 0; i < n; ++i) want[i + 1] ^= ozarn_test::ref_gf_mul(static_cast<uint8_t>(c), src[i + 2]);
      ozarn::gf256_mul_add(static_cast<uint8_t>(c), src.data() + 2, fast.data() + 1, n);
      ozarn::gf256_mul_add_portable(static_cast<uint8_t>(c), src.data() + 2, portable.data() + 1, n);
      // Whole vectors are compared, so a write outside the n bytes fails here too.
      ASSERT_EQ(fast, want) << "n=" << n << " c=" << c << " kernel " << ozarn::gf256_kernel_name();
      ASSERT_EQ(portable, want) << "n=" << n << " c=" << c;
      for (const ozarn::Gf256Kernel& k : ozarn::gf256_kernels()) {
        std::vector<uint8_t> got = dst0;
        k.mul_add(static_cast<uint8_t>(c), src.data() + 2, got.data() + 1, n);
        ASSERT_EQ(got, want) << "n=" << n << " c=" << c << " kernel " << k.name;
      }
    }
  }
}

TEST(Gf256, CauchyCoefficientsFollowTheirDefinition) {
  // Keeping k + j below 256 fits both numbers into one byte, and since i < k <= k + j the XOR is
  // not zero and has an inverse. For k = 10, j = 0, i = 3 the coefficient is the inverse of 10 ^ 3
  // = 9.
  for (int k : {1, 10, 200, 255})
    for (int j = 0; j + k < 256 && j < 40; ++j)
      for (int i = 0; i < k; ++i)
        ASSERT_EQ(ozarn::gf256_cauchy(k, j, i), ozarn_test::ref_gf_inv(static_cast<uint8_t>((k + j) ^ i)));
}

// Any e erased data symbols come back from any e parity rows: the inverse
// of the chosen Cauchy submatrix applied to the syndromes gives the data.
TEST(Gf256, EveryErasurePatternTriedIsSolvedFromAnyParityRows) {
  std::mt19937 rng(11);
  struct Shape {
    int k, r;
  };
  for (Shape s : {Shape{1, 1}, Shape{5, 3}, Shape{16, 16}, Shape{200, 56}, Shape{240, 16}, Shape{128, 128}}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint8_t> d(static_cast<size_t>(s.k));
      for (auto& v : d) v = static_cast<uint8_t>(rng());
      std::vector<uint8_t> p(static_cast<size_t>(s.r), 0);
      for (int j = 0; j < s.r; ++j)
        for (int i = 0; i < s.k; ++i)
          p[static_cast<size_t>(j)] ^= ozarn_test::ref_gf_mul(ozarn_test::ref_gf_inv(static_cast<uint8_t>((s.k + j) ^ i)), d[static_cast<size_t>(i)]);
      // More erasures than parity rows could not be solved, so e runs from 1 to the smaller of k
      // and r.
      const int e = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(s.k, s.r)));
      std::vector<int> cols(static_cast<size_t>(s.k)), rows(static_cast<size_t>(s.r));
      for (int i = 0; i < s.k; ++i) cols[static_cast<size_t>(i)] = i;
      for (int j = 0; j < s.r; ++j) rows[static_cast<size_t>(j)] = j;
      std::shuffle(cols.begin(), cols.end(), rng);
      std::shuffle(rows.begin(), rows.end(), rng);
      cols.resize(static_cast<size_t>(e));
      rows.resize(static_cast<size_t>(e));
      // The binary search below needs the erased columns in order; the rows stay shuffled.
      std::sort(cols.begin(), cols.end());
      std::vector<uint8_t> syn(static_cast<size_t>(e));
      // Taking the surviving symbols out of a parity symbol leaves the sum over the erased ones
      // alone.
      for (int a = 0; a < e; ++a) {
        const int j = rows[static_cast<size_t>(a)];
        uint8_t v = p[static_cast<size_t>(j)];
        for (int i = 0; i < s.k; ++i)
          if (!std::binary_search(cols.begin(), cols.end(), i)) v ^= ozarn_test::ref_gf_mul(ozarn::gf256_cauchy(s.k, j, i), d[static_cast<size_t>(i)]);
        syn[static_cast<size_t>(a)] = v;
      }
      std::vector<uint8_t> m(static_cast<size_t>(e * e));
      for (int a = 0; a < e; ++a)
        for (int b = 0; b < e; ++b)
          m[static_cast<size_t>(a * e + b)] = ozarn::gf256_cauchy(s.k, rows[static_cast<size_t>(a)], cols[static_cast<size_t>(b)]);
      // The inverse replaces m in place, so its row b applied to the syndromes yields erased
      // symbol cols[b].
      ASSERT_TRUE(ozarn::gf256_invert(m, e));
      for (int b = 0; b < e; ++b) {
        uint8_t v = 0;
        for (int a = 0; a < e; ++a) v ^= ozarn_test::ref_gf_mul(m[static_cast<size_t>(b * e + a)], syn[static_cast<size_t>(a)]);
        ASSERT_EQ(v, d[static_cast<size_t>(cols[static_cast<size_t>(b)])]) << "k=" << s.k << " r=" << s.r << " e=" << e;
      }
    }
  }
}

TEST(Gf256, SingularMatricesAreRefused) {
  std::vector<uint8_t> m = {1, 2, 2, 4};  // second row = 2 · first
  EXPECT_FALSE(ozarn::gf256_invert(m, 2));
}

}  // namespace
