// GF(2^8) tables, Cauchy coefficients, matrix inversion and the multiply-add
// kernels: a 256-entry product row per constant (portable), and the split
// nibble tables with PSHUFB on AVX2: c·v = T_lo[v & 15] ^ T_hi[v >> 4],
// and on AVX-512 with GFNI one affine transform per 64 bytes: multiplying
// by c is linear over GF(2), an 8x8 bit matrix whose column j is c·2^j.
#include "recovery/gf256.h"

#include <array>
#include <utility>

#include "recovery/gf_log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ozarn {

namespace {

using Tables = GfLogTables<uint8_t, 8, GF256_POLY>;

const Tables& tables() { return Tables::get(); }

#if defined(__x86_64__)
// For v = 0xB7 the product is lo[7] ^ hi[11], because 0xB7 = 0x07 ^ 0xB0 and multiplication
// distributes over xor. Call it only once have_avx2() has returned true.
__attribute__((target("avx2"))) void mul_add_avx2(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n) {
  alignas(16) uint8_t lo[16], hi[16];
  for (int v = 0; v < 16; ++v) {
    lo[v] = gf256_mul(c, static_cast<uint8_t>(v));
    hi[v] = gf256_mul(c, static_cast<uint8_t>(v << 4));
  }
  // The byte shuffle looks up within each 128-bit lane separately, so both lanes need a copy of
  // the table.
  const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
  const __m256i thi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    // AVX2 has no shift for single bytes, so the 64-bit shift drags in bits of the neighbouring
    // byte; the mask clears them and keeps each index in 0..15.
    __m256i pa = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(a, mask)),
                                  _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(a, 4), mask)));
    __m256i pb = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(b, mask)),
                                  _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(b, 4), mask)));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), pa));
    _mm256_storeu_si256(d + 1, _mm256_xor_si256(_mm256_loadu_si256(d + 1), pb));
  }
  // Fewer than 64 bytes are left here: n = 200 takes three rounds above and leaves 8.
  if (i < n) gf256_mul_add_portable(c, src + i, dst + i, n - i);
}

// The matrix of v -> c·v as GF2P8AFFINEQB takes it: output bit i is the
// parity of v and byte 7-i.
uint64_t affine_matrix(uint8_t c) {
  uint8_t column[8];  // c·2^j, by doubling
  for (uint32_t j = 0, v = c; j < 8; ++j, v = (v << 1) ^ ((v & 0x80) ? GF256_POLY : 0)) column[j] = static_cast<uint8_t>(v);
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j) row |= static_cast<uint64_t>((column[j] >> i) & 1u) << j;
    // Row i goes into byte 7-i, so c = 1, the identity map, gives 0x0102040810204080.
    m |= row << (8 * (7 - i));
  }
  return m;
}

__attribute__((target("avx512f,avx512bw,gfni"))) void mul_add_gfni(uint8_t c, const uint8_t* src, uint8_t* dst,
                                                                   size_t n) {
  const __m512i a = _mm512_set1_epi64(static_cast<long long>(affine_matrix(c)));
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m512i x = _mm512_loadu_si512(src + i), y = _mm512_loadu_si512(src + i + 64);
    __m512i p = _mm512_gf2p8affine_epi64_epi8(x, a, 0), q = _mm512_gf2p8affine_epi64_epi8(y, a, 0);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), p));
    _mm512_storeu_si512(dst + i + 64, _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), q));
  }
  for (; i + 64 <= n; i += 64)
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i),
                                                  _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(src + i), a, 0)));
  if (i < n) gf256_mul_add_portable(c, src + i, dst + i, n - i);
}

bool have_avx2() { return cpu_has_avx2(); }

bool have_gfni() {
  static const bool yes =
      __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}
#endif

}  // namespace

uint8_t gf256_mul(uint8_t a, uint8_t b) { return tables().mul(a, b); }

// Computed as exp[255 - log a]. For a = 1 that is exp[255], which exists and equals 1 only because
// the power table runs twice round.
uint8_t gf256_inv(uint8_t a) { return tables().inv(a); }

// The xor is the field's addition of x_j = k + j and y_i = i. With k = 4, j = 1 and i = 2 it is 5
// ^ 2 = 7, and the result is the inverse of 7. As i < k <= k + j, the sum is never zero, which the
// inverse requires.
uint8_t gf256_cauchy(int k, int j, int i) { return gf256_inv(static_cast<uint8_t>((k + j) ^ i)); }

// The row operations that turn m into the identity are applied to inv as well, which starts as the
// identity and ends as the inverse. On false m may be left partly reduced, so a caller that still
// needs the matrix must keep a copy.
bool gf256_invert(std::vector<uint8_t>& m, int n) {
  const size_t w = static_cast<size_t>(n);
  std::vector<uint8_t> inv(w * w, 0);
  for (size_t i = 0; i < w; ++i) inv[i * w + i] = 1;
  for (size_t col = 0; col < w; ++col) {
    // Rows above col already hold earlier pivots, so the search starts here. Field arithmetic is
    // exact, so any nonzero pivot serves.
    size_t pivot = col;
    while (pivot < w && m[pivot * w + col] == 0) ++pivot;
    if (pivot == w) return false;
    if (pivot != col)
      for (size_t c = 0; c < w; ++c) {
        std::swap(m[pivot * w + c], m[col * w + c]);
        std::swap(inv[pivot * w + c], inv[col * w + c]);
      }
    const uint8_t f = gf256_inv(m[col * w + col]);
    for (size_t c = 0; c < w; ++c) {
      m[col * w + c] = gf256_mul(m[col * w + c], f);
      inv[col * w + c] = gf256_mul(inv[col * w + c], f);
    }
    for (size_t row = 0; row < w; ++row) {
      // Copied before the loop below, which clears this element at c == col while later columns
      // still need the factor.
      const uint8_t g = m[row * w + col];
      if (row == col || g == 0) continue;
      for (size_t c = 0; c < w; ++c) {
        m[row * w + c] ^= gf256_mul(g, m[col * w + c]);
        inv[row * w + c] ^= gf256_mul(g, inv[col * w + c]);
      }
    }
  }
  m.swap(inv);
  return true;
}

void gf256_mul_add_portable(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n) {
  if (c == 0) return;
  uint8_t row[256];
  for (int v = 0; v < 256; ++v) row[v] = gf256_mul(c, static_cast<uint8_t>(v));
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

void gf256_mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n) {
  if (c == 0) return;
#if defined(__x86_64__)
  // gf256_kernel_name() and gf256_kernels() test in this same order; keep the three in step, or
  // the reported name will not be that of the kernel used.
  if (have_gfni()) return mul_add_gfni(c, src, dst, n);
  if (have_avx2()) return mul_add_avx2(c, src, dst, n);
#endif
  gf256_mul_add_portable(c, src, dst, n);
}

const char* gf256_kernel_name() {
#if defined(__x86_64__)
  if (have_gfni()) return "avx512-gfni";
  if (have_avx2()) return "avx2";
#endif
  return "portable";
}

std::vector<Gf256Kernel> gf256_kernels() {
  std::vector<Gf256Kernel> all;
#if defined(__x86_64__)
  // The two vector kernels reached through this list do not pass the zero test of gf256_mul_add(),
  // but with c = 0 their tables or matrix are all zero and dst keeps its contents.
  if (have_gfni()) all.push_back({"avx512-gfni", mul_add_gfni});
  if (have_avx2()) all.push_back({"avx2", mul_add_avx2});
#endif
  all.push_back({"portable", gf256_mul_add_portable});
  return all;
}

}  // namespace ozarn
