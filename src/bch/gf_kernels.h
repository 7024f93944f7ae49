// Field kernels of the decoders: everything that multiplies many field
// elements in a row.  Three builds of the same code exist: portable integer
// code, the processor's carry-less multiply, and the same with its 256-bit
// form for long sums of products; the fastest one the processor supports is
// chosen once at run time.
//
// Products are formed without reduction where they are summed (the XOR of
// carry-less products), and reduced once per sum by Barrett's method.
#pragma once

#include <cstdint>

#include "bch/gf.h"

namespace ozarn {

// Largest locator degree whose roots the root finder handles.
inline constexpr int GF_ROOTS_MAX_DEGREE = 32;

struct GfKernels {
  const char* name;

  uint32_t (*mul)(uint32_t a, uint32_t b, const GfField& f);
  // a[i] = a[i] · b[i] for i < n.
  void (*mul_array)(uint32_t* a, const uint32_t* b, int n, const GfField& f);

  // Berlekamp–Massey over S_1..S_2t (S[i] = S_(i+1)).  The locator is kept
  // without divisions: C receives a non-zero multiple of the locator
  // (C[0..L], C[0] = product of the discrepancies used), the same L.
  // binary: S_2j = S_j^2 for every j, so the even steps (zero discrepancy)
  // are skipped.  Stops early and returns L as soon as L > limit, since L
  // never decreases.  C has room for 2t + 1 coefficients.
  int (*berlekamp_massey)(const uint32_t* S, int t, const GfField& f, bool binary, int limit, uint32_t* C);

  // S_1..S_2t from the remainder register (parity_bytes bytes, padding bits
  // zero) of a codeword whose register holds 8·parity_bytes bits: odd S_j by
  // evaluating the register at alpha^j, even ones as S_2j = S_j^2.
  void (*syndromes)(const uint8_t* rem, int parity_bytes, int t, const GfTables& tables, uint32_t* S);

  // The distinct roots in GF(2^m) of lambda[0..L] (lambda[0] != 0, L <= 32;
  // coefficients above the true degree may be zero), in no particular order.
  int (*roots)(const uint32_t* lambda, int L, const GfTables& tables, uint32_t* roots);

  // Splitting test and roots of a monic M of degree L >= 2 (L <= 32):
  // -1 when x^(2^m) != x mod M (M does not have L distinct roots in the
  // field), else L with the roots written to roots.
  int (*split_roots)(const uint32_t* M, int L, const GfTables& tables, uint32_t* roots);

  // True when S_j + sum of X[k]^j = 0 for every odd j < 2t: flipping the
  // positions with locators X[0..count) turns the word into a codeword
  // (the generator is the product of the minimal polynomials of alpha^j, j odd < 2t).
  bool (*clears_syndromes)(const uint32_t* S, int t, const uint32_t* X, int count, const GfField& f);
};

const GfKernels& gf_kernels();            // the fastest available
const GfKernels& gf_kernels_portable();   // integer code only
const GfKernels* gf_kernels_clmul();      // nullptr when the processor lacks carry-less multiply
const GfKernels* gf_kernels_vclmul();     // nullptr without the 256-bit carry-less multiply

}  // namespace ozarn
