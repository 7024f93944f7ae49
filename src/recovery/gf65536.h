// GF(2^16) arithmetic for the recovery record's erasure code over the whole
// archive.
//
// The field is GF(2)[x] / (x^16 + x^12 + x^3 + x + 1) (0x1100b), generator 2.
// A block is a sequence of 16-bit symbols laid out in chunks of 128 bytes:
// symbol j of a chunk (0..63) has its low byte at j and its high byte at
// 64 + j.  Multiplying a block by a constant is then four 8x8 bit maps
// between the two byte planes, which vector units do with nibble lookups.
//
// The code is systematic: N data blocks d_i and R parity blocks p_j with
// p_j = sum_i C[j][i]·d_i over the Cauchy matrix C[j][i] = 1 / (x_j + y_i),
// y_i = i, x_j = N + j (N + R <= 65536, so the two sets are disjoint).
// Every square submatrix of a Cauchy matrix is invertible: any N of the
// N + R blocks give back the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ozarn {

inline constexpr uint32_t GF16_POLY = 0x1100b;
inline constexpr uint64_t GF16_SYMBOLS = 65536;  // N + R of a record at most
inline constexpr size_t GF16_CHUNK = 128;       // lengths handled by the kernels are multiples of it

uint16_t gf16_mul(uint16_t a, uint16_t b);
uint16_t gf16_inv(uint16_t a);  // a != 0
// The Cauchy coefficient of parity row j for data column i of a record of n data blocks.
uint16_t gf16_cauchy(uint64_t n, uint64_t j, uint64_t i);

// The inverse of the e x e Cauchy matrix M[a][b] = 1 / (x_a + y_b), for
// distinct x's and y's with every x_a != y_b, in O(e^2):
// Minv[b][a] = u_a · v_b / (x_a + y_b).  Entries are computed on demand.
class CauchyInverse {
 public:
  CauchyInverse(const std::vector<uint16_t>& x, const std::vector<uint16_t>& y);
  uint16_t at(size_t b, size_t a) const;  // row b (a lost block), column a (a parity row)

 private:
  std::vector<uint16_t> x_, y_;
  std::vector<uint32_t> log_u_, log_v_;
};

// The lookup tables of one constant for the kernels: for each of the four
// nibbles of a symbol, the low and the high byte of c times that nibble.
struct Gf16Tables {
  alignas(32) uint8_t t[8][16];
};
void gf16_tables(uint16_t c, Gf16Tables& out);

// dst[0..n) ^= sum over s of c_s · src_s[0..n), n a multiple of GF16_CHUNK,
// c_s given by its tables (*tables[s]; constants that recur share theirs).
// Uses the widest kernel the processor has.
void gf16_dot_add(const Gf16Tables* const* tables, const uint8_t* const* srcs, size_t count, uint8_t* dst, size_t n);
// The same with the portable kernel, whatever the processor.
void gf16_dot_add_portable(const Gf16Tables* const* tables, const uint8_t* const* srcs, size_t count, uint8_t* dst,
                           size_t n);
const char* gf16_kernel_name();

}  // namespace ozarn
