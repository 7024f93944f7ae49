// GF(2^8) arithmetic for the recovery record's erasure code.
//
// The field is GF(2)[x] / (x^8 + x^4 + x^3 + x^2 + 1) (0x11d), generator 2.
// The code is systematic: group g holds k data blocks d_0..d_{k-1} and r
// parity blocks p_0..p_{r-1} with p_j = sum_i C[j][i]·d_i over the Cauchy
// matrix C[j][i] = 1 / (x_j + y_i), y_i = i, x_j = k + j (k + r <= 256, so
// the two sets are disjoint).  Every square submatrix of a Cauchy matrix is
// invertible, hence any k of the k + r blocks give back the others (MDS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ozarn {

inline constexpr uint32_t GF256_POLY = 0x11d;
inline constexpr int GF256_MAX_BLOCKS = 256;  // k + r of one group

uint8_t gf256_mul(uint8_t a, uint8_t b);
uint8_t gf256_inv(uint8_t a);  // a != 0
// The Cauchy coefficient of parity row j for data column i in a group of k data blocks.
uint8_t gf256_cauchy(int k, int j, int i);
// Inverts the n×n row-major matrix m in place (Gauss–Jordan); false when singular.
bool gf256_invert(std::vector<uint8_t>& m, int n);

// dst[0..n) ^= c·src[0..n).  Uses the widest kernel the processor has.
void gf256_mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n);
// The same with the portable table kernel, whatever the processor.
void gf256_mul_add_portable(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n);
// Name of the kernel gf256_mul_add uses ("avx512-gfni", "avx2" or "portable").
const char* gf256_kernel_name();

using Gf256MulAdd = void (*)(uint8_t c, const uint8_t* src, uint8_t* dst, size_t n);
struct Gf256Kernel {
  const char* name;
  Gf256MulAdd mul_add;
};
// Every kernel this processor can run, the widest first.
std::vector<Gf256Kernel> gf256_kernels();

}  // namespace ozarn
