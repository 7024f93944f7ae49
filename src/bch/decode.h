// BCH decoding:  remainder check -> syndromes S_1..S_2t -> Berlekamp–Massey
// -> root finding over the positions of the (shortened) codeword -> flips ->
// remainder check of the corrected word.
//
// Bit position j of a codeword (N = 8·len + parity_bits used bits) is bit
// 7 - (j mod 8) of byte j/8 and the coefficient of x^(N-1-j); data bits first.
#pragma once

#include <cstdint>

#include "bch/catalogue.h"
#include "bch/gf.h"

namespace ozarn {

// Locator arrays hold this many coefficients: the degree tracked by
// Berlekamp–Massey can pass 32 on hopeless words (up to 2t = 64).
inline constexpr int BCH_LOCATOR_CAPACITY = 65;
inline constexpr int BCH_MAX_POSITIONS = 32;

// -1 size mismatch / no storage; 1 remainder zero (S untouched); 0 S_1..S_2t written.
int bch_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t, int parity_bits,
                  const BchEncoder& enc, const GfTables& tables, uint32_t* S);
// Returns L and writes Lambda_0..Lambda_L to out (BCH_LOCATOR_CAPACITY
// entries); -1 for t outside 0..32.
int bch_berlekamp_massey(const uint32_t* S, int t, uint32_t poly, int m, uint32_t* out);
// 0 valid; c > 0 positions written (room for 32), increasing; -1 otherwise.
int bch_locate_errors(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code,
                      uint64_t* positions);
// 0 with len data bytes in dst, or -1 (dst untouched).  corrected may be null.
int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* dst,
                        int* corrected);
// The error positions (increasing) of the locator roots roots[0..count)
// that lie inside a codeword of N positions; X (optional) receives their
// error locators alpha^(N-1-j) in the same order.  Returns their number.
int bch_root_positions(const uint32_t* roots, int count, uint64_t N, const GfTables& tables, uint64_t* positions,
                       uint32_t* X);
// Whole protected blob of L data bytes into dst (L bytes).  0 or -1.
int bch_decode_blob(const uint8_t* src, uint64_t size, uint64_t L, const BchCode& code, uint8_t* dst,
                    int* corrected);

}  // namespace ozarn
