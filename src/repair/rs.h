// Reed–Solomon outer layer of legacy archives, over GF(256) with the
// primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), alpha = 2.
//
// A block of len <= k = 255 - p data bytes stands for the 255-symbol word
//   w_0 .. w_(len-1)   data
//   w_len .. w_(k-1)   zero padding (never stored)
//   w_k .. w_254       p parity bytes
// with w_0 the coefficient of x^254.  The parity is the remainder of
// M(x)·x^p by g(x) = (x - a^0)(x - a^1)…(x - a^(p-1)), M being the data
// followed by the padding.  Only data and parity are stored.
//
// Decoding: syndromes S_i = w(a^i), i = 0..p-1 -> Berlekamp–Massey ->
// Chien search over all 255 positions -> Forney error values -> the
// padding must stay zero -> syndromes of the corrected word must vanish.
#pragma once

#include <cstdint>

namespace ozarn {

inline constexpr int RS_MAX_LEVEL = 4;
inline constexpr int RS_MAX_PARITY = 32;
inline constexpr int RS_SYMBOLS = 255;

struct RsTables {
  uint8_t antilog[510];  // antilog[i] = a^i, doubled so sums of logs need no reduction
  uint8_t log[256];      // log[a^i] = i; log[0] unused
  uint8_t times_alpha[32][256];  // times_alpha[i][x] = x · a^i, for the Horner steps of the syndromes
};

// Built once, on first use.
const RsTables& rs_tables();
uint8_t rs_mul(uint8_t a, uint8_t b);

// p = 8·r for r = 0..4, else -1.
int rs_parity_for_level(int r);
// L + p·ceil(L / (255 - p)); 0 for L = 0 or an invalid p; L for p = 0.
// 0 also when the size would not fit in 64 bits.
uint64_t rs_protected_size(uint64_t L, int p);

// Decodes one stored block (len data bytes then p parity bytes) into out
// (len bytes).  0 with the number of corrected symbols, or -1.
int rs_decode_block(const uint8_t* stored, uint64_t stored_len, uint64_t len, int p, uint8_t* out, int* corrected);
// Decodes a whole protected blob back to its L inner bytes.  0 with the
// total of corrected symbols, or -1.
int rs_decode_blob(const uint8_t* blob, uint64_t blob_len, uint64_t L, int p, uint8_t* out, int* corrected);

}  // namespace ozarn
