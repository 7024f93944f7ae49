// The field kernels with the 256-bit carry-less multiply (VPCLMULQDQ):
// the same code as gf_kernels_clmul.cpp, but the long sums of products in
// the Frobenius squarings take two products per instruction.  Callers reach
// it only through gf_kernels_vclmul(), which checks the processor first.
#include <cstdint>
#include <cstring>

#include "bch/gf_kernels.h"

#if defined(__x86_64__)
#define OZARN_HAVE_VCLMUL_KERNELS 1
#include <algorithm>
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,sse4.1,avx2,vpclmulqdq")
#endif

#include "bch/gf_kernels_impl.h"
#include "bch/gf_kernels_x86.h"

namespace ozarn {

namespace {

struct Vpclmul : Pclmul {
  // Two neighbouring XMM elements form one YMM register; the low 64 bits of
  // each 128-bit lane are multiplied.
  static V dot(V acc, const V* a, const V* b, int n) {
    __m256i wide = _mm256_setzero_si256();
    int j = 0;
    for (; j + 2 <= n; j += 2) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
      wide = _mm256_xor_si256(wide, _mm256_clmulepi64_epi128(x, y, 0x00));
    }
    acc = vxor(acc, vxor(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1)));
    if (j < n) acc = vxor(acc, vclmul(a[j], b[j]));
    return acc;
  }
};

constexpr GfKernels VCLMUL = gf_detail::Kernels<gf_detail::BarrettOps<Vpclmul>>::table("vclmul");

}  // namespace

}  // namespace ozarn

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

namespace ozarn {

const GfKernels* gf_kernels_vclmul() {
#ifdef OZARN_HAVE_VCLMUL_KERNELS
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
                         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return ok ? &VCLMUL : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace ozarn
