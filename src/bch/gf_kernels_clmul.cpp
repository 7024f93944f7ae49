// The field kernels on the processor's carry-less multiply (PCLMULQDQ).
// Everything below the target switch is compiled for it; callers reach it
// only through gf_kernels_clmul(), which checks the processor first.
#include <cstdint>
#include <cstring>

#include "bch/gf_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define OZARN_HAVE_CLMUL_KERNELS 1
#include <algorithm>
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,sse4.1")
#endif

#include "bch/gf_kernels_impl.h"

namespace ozarn {

namespace {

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
};

constexpr GfKernels CLMUL = gf_detail::Kernels<gf_detail::BarrettOps<Pclmul>>::table("clmul");

}  // namespace

}  // namespace ozarn

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

namespace ozarn {

const GfKernels* gf_kernels_clmul() {
#ifdef OZARN_HAVE_CLMUL_KERNELS
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok ? &CLMUL : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace ozarn
