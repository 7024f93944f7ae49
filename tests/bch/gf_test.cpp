// GF(2^m) tables, products and the field kernels' arithmetic, against
// shift-and-add products written in the test support.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "bch/gf.h"
#include "bch/gf_kernels.h"
#include "support/bch_reference.h"

using namespace ozarn;
using ozarn_test::ref_gf_mul;
using ozarn_test::ref_gf_pow;

namespace {

// Every kernel build this processor can run.
std::vector<const GfKernels*> kernel_builds() {
  // The portable build is a reference and so is present on every processor. The other two getters
  // return null where their build cannot run, which is why they are tested before being added.
  std::vector<const GfKernels*> v{&gf_kernels_portable()};
  if (gf_kernels_clmul()) v.push_back(gf_kernels_clmul());
  if (gf_kernels_vclmul()) v.push_back(gf_kernels_vclmul());
  return v;
}

// Adds c, c^2, c^4 and so on, m terms in all, by repeated squaring. For a field element the sum is
// 0 or 1: c = 1 stays 1 under squaring, so its trace is 1 for odd m and 0 for even m.
uint32_t ref_trace(uint32_t c, uint32_t poly, int m) {
  uint32_t s = 0;
  for (int i = 0; i < m; ++i) {
    s ^= c;
    c = ref_gf_mul(c, c, poly, m);
  }
  return s;
}

}  // namespace

TEST(GfTables, CheckValuesForM7) {
  const GfTables* tb = gf_tables(7);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->m, 7);
  EXPECT_EQ(tb->n, 127u);
  EXPECT_EQ(tb->poly, 0xefu);
  EXPECT_FALSE(tb->shift_multiply);
  // There are n + 1 entries, one more than the distinct powers, so index 127 repeats alpha^0 = 1.
  ASSERT_EQ(tb->antilog.size(), 128u);
  ASSERT_EQ(tb->log.size(), 128u);
  EXPECT_EQ(tb->antilog[0], 1u);
  EXPECT_EQ(tb->antilog[1], 2u);
  // The first power that needs reduction: 0x80 ^ 0xef = 0x6f.
  EXPECT_EQ(tb->antilog[7], 0x6fu);
  EXPECT_EQ(tb->antilog[127], 1u);
  EXPECT_EQ(tb->log[1], 0u);
  // Zero has no logarithm. Its entry equals that of 1, so a product taken through logs has to test
  // for zero operands first.
  EXPECT_EQ(tb->log[0], 0u);
}

TEST(GfTables, EveryMMatchesPowersOfAlpha) {
  std::mt19937 rng(1);
  for (int m = 7; m <= 22; ++m) {
    const GfTables* tb = gf_tables(m);
    ASSERT_NE(tb, nullptr) << m;
    const uint32_t n = (1u << m) - 1;
    const uint32_t poly = bch_primitive_poly(m);
    EXPECT_EQ(tb->n, n);
    EXPECT_EQ(tb->shift_multiply, m > 16);
    EXPECT_EQ(tb->antilog[n], 1u);
    EXPECT_EQ(tb->log[0], 0u);
    for (int k = 0; k < 2000; ++k) {
      // Up to m = 10 the 2000 steps cover every exponent below n; m = 11 and 12 get the first
      // 2000, larger fields random ones. The exponent n itself is left out because log gives 0 for
      // it, not n.
      const uint32_t i = m <= 12 ? static_cast<uint32_t>(k) % n : rng() % n;
      ASSERT_EQ(tb->antilog[i], ref_gf_pow(2, i, poly, m)) << m << " " << i;
      ASSERT_EQ(tb->log[tb->antilog[i]], i) << m << " " << i;
    }
  }
}

TEST(GfTables, BuiltOncePerFieldAndKept) {
  const GfTables* a = gf_tables(12);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(gf_tables(12), a);  // built once
  const GfTables* b = gf_tables(10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->m, 10);
  EXPECT_EQ(b->antilog.size(), 1024u);
  const GfTables* c = gf_tables(12);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m, 12);
  // alpha^12 is the first power reduced in this field: 0x1000 ^ 0x1745 = 0x745.
  EXPECT_EQ(c->antilog[12], ref_gf_pow(2, 12, 0x1745, 12));
  EXPECT_EQ(c, a);  // another field in between does not replace it
  // b is read again after the later lookup, so a pointer once handed out must stay valid.
  EXPECT_EQ(b->antilog[10], ref_gf_pow(2, 10, b->poly, 10));
  // The supported range is m = 7 to 22, and these are the values just outside it.
  EXPECT_EQ(gf_tables(6), nullptr);
  EXPECT_EQ(gf_tables(23), nullptr);
}

// Entries decoded at the same time use codes of different fields: tables
// asked for from several threads at once are the same, intact tables.
TEST(GfTables, SharedBetweenThreads) {
  std::vector<std::thread> threads;
  std::vector<const GfTables*> got(8);
  // Threads i and i + 4 ask for the same field, so each of m = 7 to 10 is requested twice. Every
  // thread writes only its own slot, and the slots are read after the joins.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] { got[static_cast<size_t>(i)] = gf_tables(7 + i % 4); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    const GfTables* tb = got[static_cast<size_t>(i)];
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb, gf_tables(7 + i % 4));
    EXPECT_EQ(tb->antilog[5], ref_gf_pow(2, 5, tb->poly, tb->m));
  }
}

// Both operands run from 0 through 2^m - 1, zero included. For m = 10 that is 1,048,576 products
// for each kernel build.
TEST(GfMul, ExhaustiveForSmallFields) {
  for (int m = 7; m <= 10; ++m) {
    const GfTables* tb = gf_tables(m);
    ASSERT_NE(tb, nullptr);
    const uint32_t size = 1u << m;
    for (const GfKernels* k : kernel_builds())
      for (uint32_t a = 0; a < size; ++a)
        for (uint32_t b = 0; b < size; ++b) {
          const uint32_t want = ref_gf_mul(a, b, tb->poly, m);
          ASSERT_EQ(gf_mul(a, b, *tb), want) << m << " " << a << " " << b;
          ASSERT_EQ(k->mul(a, b, tb->field), want) << k->name << " " << m << " " << a << " " << b;
        }
  }
}

TEST(GfMul, RandomProductsForEveryField) {
  std::mt19937 rng(2);
  for (int m = 11; m <= 22; ++m) {
    const GfTables* tb = gf_tables(m);
    ASSERT_NE(tb, nullptr);
    // n is 2^m - 1, all ones, so it also serves as the mask that turns a random number into a
    // field element.
    const uint32_t n = tb->n;
    EXPECT_EQ(gf_mul(0, 5, *tb), 0u);
    EXPECT_EQ(gf_mul(5, 0, *tb), 0u);
    for (int i = 0; i < 20000; ++i) {
      uint32_t a = rng() & n, b = rng() & n;
      // b takes the value just given to a, so the pairs are (1, 1), (n, n), (1, n) and (n, n).
      if (i < 4) a = (i & 1) ? n : 1, b = (i & 2) ? n : a;  // extremes
      const uint32_t want = ref_gf_mul(a, b, tb->poly, m);
      ASSERT_EQ(gf_mul(a, b, *tb), want) << m << " " << a << " " << b;
      for (const GfKernels* k : kernel_builds())
        ASSERT_EQ(k->mul(a, b, tb->field), want) << k->name << " " << m << " " << a << " " << b;
    }
    // 67 is odd, so a loop that handles two or more elements at a time is left with a tail to
    // finish.
    std::vector<uint32_t> a(67), b(67);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = rng() & n;
      b[i] = rng() & n;
    }
    for (const GfKernels* k : kernel_builds()) {
      // mul_array overwrites its first operand, so it works on a copy and a stays available for
      // the reference products.
      std::vector<uint32_t> c = a;
      k->mul_array(c.data(), b.data(), static_cast<int>(c.size()), tb->field);
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(c[i], ref_gf_mul(a[i], b[i], tb->poly, m)) << k->name;
    }
    std::vector<uint32_t> c = a;
    // Only the first 5 products are asked for; the elements from index 5 on must keep their old
    // values.
    gf_mul_array(c.data(), b.data(), 5, *tb);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(c[i], i < 5 ? ref_gf_mul(a[i], b[i], tb->poly, m) : a[i]);
  }
}

TEST(GfField, InverseTraceAndQuadraticSolver) {
  std::mt19937 rng(3);
  for (int m = 7; m <= 22; ++m) {
    const GfTables* tb = gf_tables(m);
    ASSERT_NE(tb, nullptr);
    const uint32_t n = tb->n;
    const int count = m <= 11 ? static_cast<int>(n) : 3000;
    for (int i = 0; i < count; ++i) {
      // Zero is left out because it has no inverse. Up to m = 11 every other element is tried,
      // above that 3000 random ones.
      const uint32_t a = m <= 11 ? static_cast<uint32_t>(i + 1) : 1 + rng() % n;
      ASSERT_EQ(ref_gf_mul(a, gf_inv(a, tb->poly), tb->poly, m), 1u) << m << " " << a;
      const uint32_t tr = ref_trace(a, tb->poly, m);
      ASSERT_EQ(gf_trace(a, *tb), tr) << m << " " << a;
      // y^2 + y = a has a solution in the field only when the trace of a is 0, because y and y^2
      // have the same trace.
      if (tr == 0) {
        uint32_t y = 0;
        // Squaring is additive in these fields, so a solution is the xor of the table entries for
        // the set bits of a. For a = 5 that is quadratic[0] ^ quadratic[2].
        for (int b = 0; b < m; ++b)
          if ((a >> b) & 1) y ^= tb->quadratic[b];
        ASSERT_EQ(ref_gf_mul(y, y, tb->poly, m) ^ y, a) << m << " " << a;
      }
    }
  }
}
