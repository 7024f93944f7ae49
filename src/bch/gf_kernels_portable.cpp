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
};

constexpr GfKernels PORTABLE = gf_detail::Kernels<gf_detail::BarrettOps<PortableClmul>>::table("portable");

}  // namespace

const GfKernels& gf_kernels_portable() { return PORTABLE; }

}  // namespace ozarn
