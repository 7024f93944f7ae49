// The field kernels in portable integer code: carry-less products one bit
// of the multiplier at a time.
#include "bch/gf_kernels_impl.h"

namespace ozarn {

namespace {

struct PortableClmul {
  static uint64_t clmul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (; b; b >>= 1, a <<= 1) r ^= a & (0 - (b & 1));
    return r;
  }
  using V = uint64_t;
  using Shift = int;
  static V load(uint32_t a) { return a; }
  static uint32_t store(V v) { return static_cast<uint32_t>(v); }
  static V vclmul(V a, V b) { return clmul(a, b); }
  static V vxor(V a, V b) { return a ^ b; }
  static Shift make_shift(int m) { return m; }
  static V srl(V v, Shift s) { return v >> s; }
  static V dot(V acc, const V* a, const V* b, int n) {
    for (int j = 0; j < n; ++j) acc ^= clmul(a[j], b[j]);
    return acc;
  }
};

constexpr GfKernels PORTABLE = gf_detail::Kernels<gf_detail::BarrettOps<PortableClmul>>::table("portable");

}  // namespace

const GfKernels& gf_kernels_portable() { return PORTABLE; }

}  // namespace ozarn
