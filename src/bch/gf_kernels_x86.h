// The x86 carry-less multiply (PCLMULQDQ) as the kernels' multiplier.
// Include only inside a region compiled for "pclmul" (gf_kernels_clmul.cpp,
// gf_kernels_vclmul.cpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ozarn {

namespace {

// Field elements and unreduced products live in the low 64 bits of an
// XMM register.
struct Pclmul {
  static uint64_t clmul(uint64_t a, uint64_t b) {
    const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
  }
  using V = __m128i;
  using Shift = __m128i;
  static V load(uint32_t a) { return _mm_cvtsi32_si128(static_cast<int>(a)); }
  static uint32_t store(V v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }
  static V vclmul(V a, V b) { return _mm_clmulepi64_si128(a, b, 0x00); }
  static V vxor(V a, V b) { return _mm_xor_si128(a, b); }
  static Shift make_shift(int m) { return _mm_cvtsi32_si128(m); }
  static V srl(V v, Shift s) { return _mm_srl_epi64(v, s); }
  // acc + sum a[j]·b[j], unreduced.
  static V dot(V acc, const V* a, const V* b, int n) {
    for (int j = 0; j < n; ++j) acc = vxor(acc, vclmul(a[j], b[j]));
    return acc;
  }
};

}  // namespace

}  // namespace ozarn
