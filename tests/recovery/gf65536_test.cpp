// GF(2^16), the kernels and the code over the whole archive against the
// plain reference in gf16_reference.h: products, inverses, the Cauchy
// inverse against Gaussian elimination, and erasure patterns (scattered and
// in runs) restored from exactly as many parity blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "gf16_reference.h"
#include "recovery/gf65536.h"
#include "recovery/rs16.h"

namespace {

using namespace ozarn;
using ozarn_test::ref_gf16_inv;
using ozarn_test::ref_gf16_mul;

// Both sides get the same 200000 pairs from a fixed seed, so a failure repeats on the next run.
// The engine's arithmetic is compared with bit-by-bit multiplication, which shares no code with
// it.
TEST(Gf65536, ProductsAndInversesMatchTheReference) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const uint16_t a = static_cast<uint16_t>(rng()), b = static_cast<uint16_t>(rng());
    ASSERT_EQ(gf16_mul(a, b), ref_gf16_mul(a, b)) << a << " " << b;
  }
  // Starts at 1 because zero has no inverse. Steps of 97 end at 65476, so the largest element,
  // 65535, needs its own check below.
  for (uint32_t a = 1; a < 65536; a += 97) ASSERT_EQ(gf16_inv(static_cast<uint16_t>(a)), ref_gf16_inv(static_cast<uint16_t>(a)));
  EXPECT_EQ(gf16_inv(65535), ref_gf16_inv(65535));
}

TEST(Gf65536, KernelsMatchTheReferenceForManySources) {
  std::mt19937 rng(12);
  // Each length is a multiple of 128, as the symbol layout needs: 64 low bytes followed by their
  // 64 high bytes. The last one is 131 chunks, 16768 bytes.
  for (size_t n : {128u, 256u, 1024u, 16384u + 384u}) {
    for (size_t count : {1u, 3u, 17u}) {
      std::vector<std::vector<uint8_t>> src(count, std::vector<uint8_t>(n));
      std::vector<Gf16Tables> t(count);
      std::vector<uint16_t> c(count);
      std::vector<const uint8_t*> p;
      for (size_t s = 0; s < count; ++s) {
        for (auto& v : src[s]) v = static_cast<uint8_t>(rng());
        // The first source gets the coefficient 1, so multiplication by one, which must leave the
        // source unchanged, is covered for each size and not left to chance.
        c[s] = s == 0 ? 1 : static_cast<uint16_t>(rng());
        gf16_tables(c[s], t[s]);
        p.push_back(src[s].data());
      }
      std::vector<uint8_t> want(n), fast(n), portable(n);
      // All three buffers start from the same random bytes, not from zeros. The kernels add into
      // the destination, and one that overwrote it instead would pass on a zeroed buffer.
      for (size_t i = 0; i < n; ++i) want[i] = fast[i] = portable[i] = static_cast<uint8_t>(rng());
      for (size_t s = 0; s < count; ++s) ozarn_test::ref_mul_add(c[s], src[s].data(), want.data(), n);
      // Pointers into t stay valid because t got its full size at the start; growing it after this
      // point would leave them dangling.
      std::vector<const Gf16Tables*> tp;
      for (const Gf16Tables& x : t) tp.push_back(&x);
      gf16_dot_add(tp.data(), p.data(), count, fast.data(), n);
      gf16_dot_add_portable(tp.data(), p.data(), count, portable.data(), n);
      ASSERT_EQ(fast, want) << "n=" << n << " count=" << count << " kernel " << gf16_kernel_name();
      ASSERT_EQ(portable, want) << "n=" << n << " count=" << count;
    }
  }
}

// Inverse by Gauss–Jordan with the reference arithmetic.
std::vector<uint16_t> ref_invert(std::vector<uint16_t> m, size_t n) {
  std::vector<uint16_t> inv(n * n, 0);
  for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  // For each column: bring a row with a nonzero entry onto the diagonal, scale it to make that
  // entry 1, then clear the column in the other rows. Each step is done to inv as well, so inv
  // holds the inverse once m has become the identity.
  for (size_t col = 0; col < n; ++col) {
    // The search for a pivot has no bound, so the matrix must be invertible; a singular one would
    // send p past the last row. A Cauchy matrix built from distinct points meets this.
    size_t p = col;
    while (m[p * n + col] == 0) ++p;
    for (size_t c = 0; c < n; ++c) std::swap(m[p * n + c], m[col * n + c]), std::swap(inv[p * n + c], inv[col * n + c]);
    const uint16_t f = ref_gf16_inv(m[col * n + col]);
    for (size_t c = 0; c < n; ++c) m[col * n + c] = ref_gf16_mul(m[col * n + c], f), inv[col * n + c] = ref_gf16_mul(inv[col * n + c], f);
    for (size_t r = 0; r < n; ++r) {
      // g is a copy because the loop below clears m[r * n + col] on its way through the columns,
      // while the later columns and inv still need the old factor.
      const uint16_t g = m[r * n + col];
      if (r == col || !g) continue;
      for (size_t c = 0; c < n; ++c) m[r * n + c] ^= ref_gf16_mul(g, m[col * n + c]), inv[r * n + c] ^= ref_gf16_mul(g, inv[col * n + c]);
    }
  }
  return inv;
}

TEST(Gf65536, CauchyInverseMatchesGaussianElimination) {
  std::mt19937 rng(13);
  for (size_t e : {1u, 2u, 5u, 24u}) {
    std::vector<uint16_t> x, y;
    // One set serves x and y together: a value drawn twice is thrown away and drawn again. A value
    // shared by x and y would make x ^ y zero, which has no inverse, and a repeat within either
    // list would make the matrix singular.
    std::map<uint16_t, int> used;
    while (x.size() < e) {
      const uint16_t v = static_cast<uint16_t>(rng());
      if (used.emplace(v, 0).second) x.push_back(v);
    }
    while (y.size() < e) {
      const uint16_t v = static_cast<uint16_t>(rng());
      if (used.emplace(v, 0).second) y.push_back(v);
    }
    std::vector<uint16_t> m(e * e);
    for (size_t a = 0; a < e; ++a)
      for (size_t b = 0; b < e; ++b) m[a * e + b] = ref_gf16_inv(static_cast<uint16_t>(x[a] ^ y[b]));
    const std::vector<uint16_t> want = ref_invert(m, e);
    const CauchyInverse inv(x, y);
    // Rows of m go with x and columns with y, so in the inverse they change places: the row index
    // b belongs to y and the column index a to x.
    for (size_t b = 0; b < e; ++b)
      for (size_t a = 0; a < e; ++a) ASSERT_EQ(inv.at(b, a), want[b * e + a]) << "e=" << e;
  }
}

// Blocks of a shape encoded by the engine, the parity checked against the
// reference for a few rows, then every erasure pattern of the table solved
// from exactly as many parity rows (the last ones, or scattered ones).
TEST(Gf65536, AnyLostBlocksComeBackFromAsManyParityBlocks) {
  struct Shape {
    uint64_t n, block, r;
  };
  for (const Shape& sh : {Shape{1, 512, 1}, Shape{7, 512, 3}, Shape{300, 512, 40}, Shape{40, 1536, 12}}) {
    std::mt19937 rng(static_cast<unsigned>(sh.n * 31 + sh.r));
    std::vector<uint8_t> data(sh.n * sh.block);
    for (auto& v : data) v = static_cast<uint8_t>(rng());
    const Rs16Shape s{sh.n, sh.block, sh.r};
    std::vector<uint8_t> parity(sh.r * sh.block);
    // Fills out with the same w-byte slice, at offset off, of count consecutive blocks starting at
    // f. The slices are packed w bytes apart, not a block apart.
    const BlockRead read = [&](uint64_t f, uint64_t count, uint64_t off, uint64_t w, uint8_t* out) {
      for (uint64_t k = 0; k < count; ++k) std::copy_n(data.data() + (f + k) * sh.block + off, w, out + k * w);
      return true;
    };
    ASSERT_TRUE(rs16_encode(
        s, read,
        [&](uint64_t j, uint64_t off, uint64_t w, const uint8_t* b) {
          std::copy_n(b, w, parity.data() + j * sh.block + off);
          return true;
        },
        [](uint64_t, uint64_t, uint64_t, const uint8_t*) {}, nullptr));
    // The first and the last parity row; for r = 1 they are the same one. The coefficient of block
    // i in row j is the inverse of (n + j) ^ i, which exists because n + j is larger than any i.
    for (uint64_t j : {uint64_t{0}, sh.r - 1}) {
      std::vector<uint8_t> want(sh.block, 0);
      for (uint64_t i = 0; i < sh.n; ++i)
        ozarn_test::ref_mul_add(ref_gf16_inv(static_cast<uint16_t>((sh.n + j) ^ i)), data.data() + i * sh.block,
                                want.data(), sh.block);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), parity.begin() + static_cast<long>(j * sh.block))) << j;
    }
    std::vector<std::vector<uint64_t>> patterns;
    std::vector<uint64_t> run, scattered, all;
    // The run is the last min(r, n) blocks, collected backwards and then sorted. With n = 7 and r
    // = 3 it gives 6, 5, 4 and then 4, 5, 6.
    for (uint64_t i = 0; i < std::min(sh.r, sh.n); ++i) run.push_back(sh.n - 1 - i);
    std::sort(run.begin(), run.end());
    patterns.push_back(run);
    for (uint64_t i = 0; i < sh.n; ++i) all.push_back(i);
    std::shuffle(all.begin(), all.end(), rng);
    scattered.assign(all.begin(), all.begin() + static_cast<long>(std::min(sh.r, sh.n)));
    std::sort(scattered.begin(), scattered.end());
    patterns.push_back(scattered);
    patterns.push_back({scattered[0]});
    for (const auto& lost : patterns) {
      std::vector<uint8_t> damaged = data;
      // The lost blocks are filled with 0x5a, so a solver that took their bytes for good data
      // would give a wrong result.
      for (uint64_t i : lost) std::fill_n(damaged.begin() + static_cast<long>(i * sh.block), sh.block, 0x5a);
      std::vector<uint64_t> rows(sh.r);
      for (uint64_t j = 0; j < sh.r; ++j) rows[j] = j;
      // Shuffled and then cut to the number of losses, so the chosen rows are neither the first
      // ones nor in ascending order, and the solver has no spare row.
      std::shuffle(rows.begin(), rows.end(), rng);
      rows.resize(lost.size());
      const BlockRead read_damaged = [&](uint64_t f, uint64_t count, uint64_t off, uint64_t w, uint8_t* out) {
        for (uint64_t k = 0; k < count; ++k) std::copy_n(damaged.data() + (f + k) * sh.block + off, w, out + k * w);
        return true;
      };
      std::vector<uint8_t> got(lost.size() * sh.block);
      ASSERT_TRUE(rs16_solve(
          s, lost, rows, read_damaged,
          [&](uint64_t j, uint64_t off, uint64_t w, uint8_t* out) {
            std::copy_n(parity.data() + j * sh.block + off, w, out);
            return true;
          },
          [&](uint64_t b, uint64_t off, uint64_t w, const uint8_t* bytes) {
            std::copy_n(bytes, w, got.data() + b * sh.block + off);
            return true;
          },
          nullptr));
      // The solver's output is indexed by position in lost, not by block number: got's block b
      // must equal the original block lost[b].
      for (size_t b = 0; b < lost.size(); ++b)
        ASSERT_TRUE(std::equal(got.begin() + static_cast<long>(b * sh.block), got.begin() + static_cast<long>((b + 1) * sh.block),
                               data.begin() + static_cast<long>(lost[b] * sh.block)))
            << "n=" << sh.n << " lost " << lost.size() << " block " << lost[b];
    }
  }
}

// Blocks too large for one slice: the parity is made a slice at a time, and
// every block is seen slice by slice in the order of the offsets (what the
// record's hash of the block is made from), covering it exactly once.
TEST(Gf65536, SlicedEncodingSeesEveryBlockOnceInOrder) {
  const uint64_t block = (uint64_t{33} << 20) + 512;
  const Rs16Shape s{2, block, 1};
  // If a whole block fitted into one slice, the checks below would pass without any slicing having
  // taken place.
  ASSERT_LT(rs16_slice_width(s, 1), block);
  std::vector<uint8_t> data(2 * block);
  std::mt19937 rng(6);
  for (auto& v : data) v = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> seen(2);
  std::vector<uint8_t> parity(block);
  ASSERT_TRUE(rs16_encode(
      s,
      [&](uint64_t f, uint64_t count, uint64_t off, uint64_t w, uint8_t* out) {
        for (uint64_t k = 0; k < count; ++k) std::copy_n(data.data() + (f + k) * block + off, w, out + k * w);
        return true;
      },
      [&](uint64_t, uint64_t off, uint64_t w, const uint8_t* b) {
        std::copy_n(b, w, parity.data() + off);
        return true;
      },
      [&](uint64_t i, uint64_t off, uint64_t w, const uint8_t* b) {
        // The bytes collected so far give the offset expected next, so a gap, a repeat or a slice
        // out of order fails here.
        EXPECT_EQ(off, seen[i].size());
        seen[i].insert(seen[i].end(), b, b + w);
      },
      nullptr));
  for (uint64_t i = 0; i < 2; ++i)
    EXPECT_TRUE(seen[i].size() == block && std::equal(seen[i].begin(), seen[i].end(), data.begin() + static_cast<long>(i * block)));
  // One symbol of the parity against the reference: p = C[0][0]·d_0 + C[0][1]·d_1.
  const uint64_t at = block - 128 + 5;  // low byte of a symbol in the last chunk
  const auto sym = [&](const uint8_t* b) { return static_cast<uint16_t>(b[at] | b[at + 64] << 8); };
  // With n = 2 the parity row 0 has the point 2, so the coefficients are the inverses of 2 ^ 0 = 2
  // and 2 ^ 1 = 3.
  const uint16_t want = ref_gf16_mul(ref_gf16_inv(2), sym(data.data())) ^ ref_gf16_mul(ref_gf16_inv(3), sym(data.data() + block));
  EXPECT_EQ(sym(parity.data()), want);
}

}  // namespace
