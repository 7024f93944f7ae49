// GF(2^16) tables, Cauchy coefficients and inverses, and the dot-product
// kernels: each symbol's four nibbles index 16-entry tables of the low and
// high product bytes (portable: one lookup per nibble and plane; AVX2: the
// same lookups 32 at a time with PSHUFB, one source at a time over the
// whole destination with its tables in registers).
#include "recovery/gf65536.h"

#include <algorithm>
#include <memory>

#include "common/worker_pool.h"
#include "recovery/gf_log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ozarn {

namespace {

using Tables = GfLogTables<uint16_t, 16, GF16_POLY>;
constexpr uint32_t ORDER = Tables::ORDER;

const Tables& tables() { return Tables::get(); }

#if defined(__x86_64__)
bool have_avx2() { return cpu_has_avx2(); }

__attribute__((target("avx2"))) inline __m256i table(const Gf16Tables& t, int i) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.t[i])));
}

// dst ^= c · src for n bytes, the constant's eight tables held in
// registers over the whole range: per 32 symbols, four nibble vectors, eight
// lookups and the sums into the low and the high plane of dst (which stays
// in the core's first-level cache while every source is added into it).
__attribute__((target("avx2"))) inline void mul_add_avx2(const Gf16Tables& t, const uint8_t* src, uint8_t* dst,
                                                         size_t n) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i t0 = table(t, 0), t1 = table(t, 1), t2 = table(t, 2), t3 = table(t, 3);
  const __m256i t4 = table(t, 4), t5 = table(t, 5), t6 = table(t, 6), t7 = table(t, 7);
  for (size_t at = 0; at < n; at += GF16_CHUNK)
    for (size_t half = 0; half < GF16_CHUNK / 2; half += 32) {
      const size_t o = at + half;
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + o + GF16_CHUNK / 2));
      const __m256i n0 = _mm256_and_si256(lo, mask), n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
      const __m256i n2 = _mm256_and_si256(hi, mask), n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
      const __m256i pl = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t0, n0), _mm256_shuffle_epi8(t2, n1)),
                                          _mm256_xor_si256(_mm256_shuffle_epi8(t4, n2), _mm256_shuffle_epi8(t6, n3)));
      const __m256i ph = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t1, n0), _mm256_shuffle_epi8(t3, n1)),
                                          _mm256_xor_si256(_mm256_shuffle_epi8(t5, n2), _mm256_shuffle_epi8(t7, n3)));
      __m256i* dl = reinterpret_cast<__m256i*>(dst + o);
      __m256i* dh = reinterpret_cast<__m256i*>(dst + o + GF16_CHUNK / 2);
      _mm256_storeu_si256(dl, _mm256_xor_si256(_mm256_loadu_si256(dl), pl));
      _mm256_storeu_si256(dh, _mm256_xor_si256(_mm256_loadu_si256(dh), ph));
    }
}

// In tiles of the destination small enough for the first-level cache.
__attribute__((target("avx2"))) void dot_add_avx2(const Gf16Tables* const* tables, const uint8_t* const* srcs,
                                                  size_t count, uint8_t* dst, size_t n) {
  constexpr size_t TILE = 4096;
  for (size_t at = 0; at < n; at += TILE) {
    const size_t len = std::min(TILE, n - at);
    for (size_t s = 0; s < count; ++s) mul_add_avx2(*tables[s], srcs[s] + at, dst + at, len);
  }
}
#endif

}  // namespace

uint16_t gf16_mul(uint16_t a, uint16_t b) { return tables().mul(a, b); }

uint16_t gf16_inv(uint16_t a) { return tables().inv(a); }

uint16_t gf16_cauchy(uint64_t n, uint64_t j, uint64_t i) { return gf16_inv(static_cast<uint16_t>((n + j) ^ i)); }

CauchyInverse::CauchyInverse(const std::vector<uint16_t>& x, const std::vector<uint16_t>& y)
    : x_(x), y_(y), log_u_(x.size()), log_v_(y.size()) {
  const Tables& t = tables();
  const size_t e = x.size();
  // log u_a = sum_k log(x_a + y_k) - sum_{k != a} log(x_a + x_k), and
  // log v_b = sum_k log(x_k + y_b) - sum_{k != b} log(y_b + y_k), mod 65535.
  parallel_for(2 * e, [&](size_t piece) {
    const size_t i = piece % e;
    const bool row = piece < e;
    uint64_t num = 0, den = 0;
    for (size_t k = 0; k < e; ++k) {
      num += row ? t.log[x[i] ^ y[k]] : t.log[x[k] ^ y[i]];
      if (k != i) den += row ? t.log[x[i] ^ x[k]] : t.log[y[i] ^ y[k]];
    }
    (row ? log_u_ : log_v_)[i] = static_cast<uint32_t>((num % ORDER + ORDER - den % ORDER) % ORDER);
  });
}

uint16_t CauchyInverse::at(size_t b, size_t a) const {
  const Tables& t = tables();
  const uint32_t l = log_u_[a] + log_v_[b] + (ORDER - t.log[x_[a] ^ y_[b]]);
  return t.exp[l % ORDER];
}

void gf16_tables(uint16_t c, Gf16Tables& out) {
  // c·x^b for b = 0..15 by doubling, then each nibble's sixteen products
  // as sums of those (the product is linear in the nibble's bits).
  uint16_t basis[16];
  uint32_t v = c;
  for (int b = 0; b < 16; ++b) {
    basis[b] = static_cast<uint16_t>(v);
    v <<= 1;
    if (v & 0x10000) v ^= GF16_POLY;
  }
  for (int k = 0; k < 4; ++k) {
    uint16_t p[16];
    p[0] = 0;
    for (int n = 1; n < 16; ++n) {
      const int low = n & -n;
      p[n] = static_cast<uint16_t>(p[n ^ low] ^ basis[4 * k + (low == 1 ? 0 : low == 2 ? 1 : low == 4 ? 2 : 3)]);
    }
    for (int n = 0; n < 16; ++n) {
      out.t[2 * k][n] = static_cast<uint8_t>(p[n]);
      out.t[2 * k + 1][n] = static_cast<uint8_t>(p[n] >> 8);
    }
  }
}

void gf16_dot_add_portable(const Gf16Tables* const* tables, const uint8_t* const* srcs, size_t count, uint8_t* dst,
                           size_t n) {
  for (size_t s = 0; s < count; ++s) {
    const Gf16Tables& t = *tables[s];
    const uint8_t* src = srcs[s];
    for (size_t at = 0; at < n; at += GF16_CHUNK)
      for (size_t j = 0; j < GF16_CHUNK / 2; ++j) {
        const uint8_t lo = src[at + j], hi = src[at + 64 + j];
        dst[at + j] ^= t.t[0][lo & 15] ^ t.t[2][lo >> 4] ^ t.t[4][hi & 15] ^ t.t[6][hi >> 4];
        dst[at + 64 + j] ^= t.t[1][lo & 15] ^ t.t[3][lo >> 4] ^ t.t[5][hi & 15] ^ t.t[7][hi >> 4];
      }
  }
}

void gf16_dot_add(const Gf16Tables* const* tables, const uint8_t* const* srcs, size_t count, uint8_t* dst, size_t n) {
#if defined(__x86_64__)
  if (have_avx2()) return dot_add_avx2(tables, srcs, count, dst, n);
#endif
  gf16_dot_add_portable(tables, srcs, count, dst, n);
}

const char* gf16_kernel_name() {
#if defined(__x86_64__)
  if (have_avx2()) return "avx2";
#endif
  return "portable";
}

}  // namespace ozarn
