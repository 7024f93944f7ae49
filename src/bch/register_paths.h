// The individual feeding paths of the parity register, exposed so that the
// tests and benchmarks can run each one on its own and prove the fast ones
// equal to the portable one.  Normal callers use BchEncoder::feed, which
// bch_encoder_new sets to the fastest path for the code: clmul256 from four
// register words up (parity_bits > 192), else clmul128, else slicing.
#pragma once

#include <vector>

#include "bch/gf.h"

namespace ozarn {

struct BchFeedPath {
  const char* name;  // "slicing", "clmul128" (PCLMULQDQ), "clmul256" (AVX2 with VPCLMULQDQ)
  BchFeedFn feed;
};

// The portable slicing path first, then those this processor offers.
std::vector<BchFeedPath> bch_feed_paths(const BchEncoder& enc);

}  // namespace ozarn
