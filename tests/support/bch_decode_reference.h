// Plain reference versions of the BCH decoding steps, written separately
// from the library and deliberately simple: syndromes by bit-serial
// evaluation of the remainder register, Berlekamp–Massey with divisions over
// all 2t steps, and a Chien search that evaluates the locator at every
// position of the codeword.  The fast decoders are checked against them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "bch/catalogue.h"
#include "bch/gf.h"
#include "support/bch_reference.h"

namespace ozarn_test {

// Log/antilog tables of GF(2^m) built here, for references that multiply a
// lot (the Chien search over millions of positions).
struct RefField {
  int m = 0;
  uint32_t n = 0, poly = 0;
  std::vector<uint32_t> exp, lg;
  explicit RefField(int m_) : m(m_), n((1u << m_) - 1), poly(ozarn::bch_primitive_poly(m_)) {
    exp.assign(2 * static_cast<size_t>(n) + 2, 0);
    lg.assign(static_cast<size_t>(n) + 1, 0);
    uint32_t c = 1;
    for (uint32_t i = 0; i < n; ++i) {
      exp[i] = exp[i + n] = c;
      lg[c] = i;
      c <<= 1;
      if (c >> m) c ^= poly;
    }
  }
  uint32_t mul(uint32_t a, uint32_t b) const { return a && b ? exp[lg[a] + lg[b]] : 0; }
  uint32_t inv(uint32_t a) const { return exp[(n - lg[a]) % n]; }
  uint32_t pow_a(uint64_t e) const { return exp[e % n]; }  // alpha^e
};

inline constexpr int REF_LOCATOR = 65;

// S_1..S_2t of a received codeword as the decoder defines them: the
// remainder register evaluated at alpha^j times alpha^(-j·parity_bits).
// Returns false when the remainder is zero.
inline bool ref_syndromes(const ozarn::BchCode& code, const uint8_t* cw, uint64_t len, std::vector<uint32_t>& S) {
  const ozarn::BchEncoder* enc = ozarn::bch_encoder_for(code);
  std::vector<uint8_t> rem(enc->parity_bytes);
  ozarn::bch_remainder(cw, len, cw + len, *enc, rem.data());
  bool any = false;
  for (uint8_t b : rem) any |= b != 0;
  if (!any) return false;
  const uint32_t poly = ozarn::bch_primitive_poly(code.m);
  const uint32_t n = (1u << code.m) - 1;
  S.assign(2 * code.t, 0);
  for (int j = 1; j <= 2 * code.t; ++j) {
    const uint32_t x = ref_gf_pow(2, j % n, poly, code.m);
    const uint32_t e = ref_eval(rem.data(), code.parity_bits, x, poly, code.m);
    const uint64_t u = (static_cast<uint64_t>(j) * code.parity_bits) % n;
    const uint32_t ainv = u == 0 ? 1 : ref_gf_pow(2, n - u, poly, code.m);
    S[j - 1] = ref_gf_mul(e, ainv, poly, code.m);
  }
  return true;
}

// Berlekamp–Massey over all 2t steps with divisions, coefficient arrays of
// REF_LOCATOR entries.  Returns L; C receives Lambda_0..Lambda_(REF_LOCATOR-1).
inline int ref_berlekamp_massey(const uint32_t* S, int t, uint32_t poly, int m, std::vector<uint32_t>& C) {
  const uint32_t n = (1u << m) - 1;
  C.assign(REF_LOCATOR, 0);
  std::vector<uint32_t> B(REF_LOCATOR, 0), T;
  C[0] = B[0] = 1;
  int L = 0, s = 1;
  uint32_t b = 1;
  for (int i = 0; i < 2 * t; ++i) {
    uint32_t d = S[i];
    for (int j = 1; j <= L; ++j)
      if (i + 1 - j >= 1 && C[j]) d ^= ref_gf_mul(C[j], S[i - j], poly, m);
    if (d == 0) {
      ++s;
      continue;
    }
    T = C;
    const uint32_t q = ref_gf_mul(d, ref_gf_pow(b, n - 1, poly, m), poly, m);
    for (int j = s; j < REF_LOCATOR; ++j) C[j] ^= ref_gf_mul(q, B[j - s], poly, m);
    if (2 * L <= i) {
      L = i + 1 - L;
      B = T;
      b = d;
      s = 1;
    } else {
      ++s;
    }
  }
  return L;
}

// Chien search over N positions for a locator of degree L >= 1, stopping
// after L roots.
inline std::vector<uint64_t> ref_chien(const RefField& f, const std::vector<uint32_t>& C, int L, uint64_t N) {
  std::vector<uint64_t> found;
  const uint32_t x0 = f.pow_a((f.n - ((N - 1) % f.n)) % f.n);
  std::vector<uint32_t> term(L + 1), step(L + 1);
  uint32_t xp = 1;
  for (int i = 0; i <= L; ++i) {
    term[i] = f.mul(C[i], xp);
    step[i] = f.pow_a(i);
    xp = f.mul(xp, x0);
  }
  for (uint64_t j = 0; j < N && static_cast<int>(found.size()) < L; ++j) {
    uint32_t sum = 0;
    for (int i = 0; i <= L; ++i) sum ^= term[i];
    if (sum == 0) found.push_back(j);
    for (int i = 1; i <= L; ++i) term[i] = f.mul(term[i], step[i]);
  }
  return found;
}

inline void ref_flip(uint8_t* s, uint64_t pos) { s[pos / 8] ^= static_cast<uint8_t>(0x80 >> (pos % 8)); }

inline bool ref_is_codeword(const ozarn::BchCode& code, const uint8_t* cw, uint64_t len) {
  const ozarn::BchEncoder* enc = ozarn::bch_encoder_for(code);
  return ozarn::bch_is_codeword(cw, len, cw + len, *enc);
}

struct RefDecode {
  int status = -1;             // 0 or -1
  int corrected = 0;
  std::vector<uint8_t> data;   // len bytes when status is 0
};

// The standard decode of one codeword (len <= k) step by step.
inline RefDecode ref_decode_codeword(const RefField& f, const ozarn::BchCode& code, const uint8_t* cw, uint64_t len) {
  RefDecode r;
  std::vector<uint32_t> S;
  if (!ref_syndromes(code, cw, len, S)) {
    r.status = 0;
    r.data.assign(cw, cw + len);
    return r;
  }
  std::vector<uint32_t> C;
  const int L = ref_berlekamp_massey(S.data(), code.t, f.poly, f.m, C);
  if (L < 1 || L > code.t) return r;
  const uint64_t N = 8 * len + code.parity_bits;
  const std::vector<uint64_t> pos = ref_chien(f, C, L, N);
  std::vector<uint8_t> w(cw, cw + len + ozarn::bch_parity_bytes(code));
  for (uint64_t p : pos) ref_flip(w.data(), p);
  if (static_cast<int>(pos.size()) != L) return r;
  if (!ref_is_codeword(code, w.data(), len)) return r;
  r.status = 0;
  r.corrected = L;
  r.data.assign(w.begin(), w.begin() + static_cast<long>(len));
  return r;
}

// Error location without correction: 0 valid, the positions found, or -1.
inline int ref_locate_errors(const RefField& f, const ozarn::BchCode& code, const uint8_t* cw, uint64_t len,
                             std::vector<uint64_t>& pos) {
  pos.clear();
  std::vector<uint32_t> S;
  if (!ref_syndromes(code, cw, len, S)) return 0;
  std::vector<uint32_t> C;
  const int L = ref_berlekamp_massey(S.data(), code.t, f.poly, f.m, C);
  if (L < 1 || L > 32) return -1;
  pos = ref_chien(f, C, L, 8 * len + code.parity_bits);
  return pos.empty() ? -1 : static_cast<int>(pos.size());
}

}  // namespace ozarn_test
