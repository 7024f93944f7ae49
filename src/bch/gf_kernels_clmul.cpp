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
#include "bch/gf_kernels_x86.h"

namespace ozarn {

namespace {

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
