// Trial decoding for the Chase search.
//
// bch_prepare_trial computes the syndromes of the received codeword once.
// Each trial takes the syndromes with the test flips added, runs
// Berlekamp–Massey (stopping as soon as the degree passes t), makes the
// locator monic and applies the splitting test x^(2^m) = x mod M, which
// holds exactly when M has deg M distinct roots in GF(2^m).  Only locators
// that pass are factored; their roots must all lie inside the codeword, and
// the flipped word must then pass the generator remainder check.
#include "bch/trial.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bch/decode.h"
#include "bch/decode_internal.h"
#include "bch/gf_kernels.h"

namespace ozarn {

namespace {

void flip(uint8_t* s, uint64_t pos) { s[pos / 8] ^= static_cast<uint8_t>(0x80 >> (pos % 8)); }

}  // namespace

int bch_prepare_trial(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code,
                      std::unique_ptr<BchEncoder>& enc_out, const GfTables*& tables_out, std::vector<uint32_t>& S_out) {
  BchWord w;
  if (bch_read_word(codeword, size, len, code, false, w) != 0) return -1;
  if (w.clean) return 1;
  if (bch_word_syndromes(w) != 0) return -1;
  BchLocated fix;
  if (bch_decode_flipped(w, nullptr, 0, fix) == 0) return 1;  // the standard decode succeeds
  std::unique_ptr<BchEncoder> enc = bch_encoder_new(code);
  if (!enc) return -1;
  S_out.assign(w.S, w.S + 2 * code.t);
  enc_out = std::move(enc);
  tables_out = w.tables;
  return 0;
}

void bch_trial_syndromes(const uint32_t* S, int t, uint64_t N, const uint64_t* tests, int test_count,
                         const GfTables& tables, uint32_t* S_out) {
  std::copy(S, S + 2 * t, S_out);
  const int count = test_count == 2 ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    // X, X^2, ..., X^2t by doubling: powers 1..h times X^h give h+1..2h.
    uint32_t p[64], step[64];
    p[0] = a_pow(N - 1 - tests[i], tables);
    for (int h = 1; h < 2 * t; h *= 2) {
      const int n = std::min(h, 2 * t - h);
      std::fill(step, step + n, p[h - 1]);
      std::copy(p, p + n, p + h);
      gf_mul_array(p + h, step, n, tables);
    }
    for (int j = 0; j < 2 * t; ++j) S_out[j] ^= p[j];
  }
}

namespace {

// Steps shared by both trial forms: the locator of S (abandoned as soon as
// its degree passes t), made monic, the splitting test, and the roots as
// positions of the codeword.  The degree with its positions and locators,
// or -1.  Counts trials and split.
int trial_roots(const uint32_t* S, uint64_t N, int t, const GfTables& tables, BchTrialStats& st, uint64_t* pos,
                uint32_t* X) {
  ++st.trials;
  const GfKernels& k = gf_kernels();
  bool binary = true;
  for (int j = 1; j <= t && binary; ++j) binary = S[2 * j - 1] == k.mul(S[j - 1], S[j - 1], tables.field);
  uint32_t C[BCH_LOCATOR_CAPACITY];
  const int L = k.berlekamp_massey(S, t, tables.field, binary, t, C);
  if (L > t) return -1;

  uint32_t roots[BCH_MAX_POSITIONS];
  int nroots = 0;
  if (L >= 1) {
    // A leading coefficient of zero means fewer than L roots: no division by it.
    if (C[L] == 0) return -1;
    const uint32_t inv = gf_inv(C[L], tables.poly);
    uint32_t M[BCH_MAX_POSITIONS + 1];
    for (int i = 0; i < L; ++i) M[i] = k.mul(C[i], inv, tables.field);
    M[L] = 1;
    if (L == 1) {
      roots[0] = M[0];
      nroots = 1;
    } else {
      nroots = k.split_roots(M, L, tables, roots);
      if (nroots < 0) return -1;
    }
  }
  ++st.split;
  // The roots must all be positions of this codeword.
  if (bch_root_positions(roots, nroots, N, tables, pos, X) != L) return -1;
  return L;
}

// trial_roots for arguments that passed the caller's checks; a trial that
// failed them still counts.
int checked_roots(bool arguments_ok, const uint32_t* S, uint64_t N, int t, const GfTables& tables, BchTrialStats& st,
                  uint64_t* pos, uint32_t* X) {
  if (!arguments_ok) {
    ++st.trials;
    return -1;
  }
  return trial_roots(S, N, t, tables, st, pos, X);
}

bool tests_inside(const uint64_t* tests, int ntests, uint64_t N) {
  for (int i = 0; i < ntests; ++i)
    if (tests[i] >= N) return false;
  return true;
}

}  // namespace

int bch_trial_locate(const uint32_t* S, uint64_t N, int t, const uint64_t* tests, int test_count,
                     const GfTables& tables, uint64_t* flips, int* flip_count, BchTrialStats* stats) {
  BchTrialStats scratch;
  BchTrialStats& st = stats ? *stats : scratch;
  const int ntests = test_count == 2 ? 2 : 1;
  uint64_t pos[BCH_MAX_POSITIONS];
  uint32_t X[BCH_MAX_POSITIONS];
  const bool ok = t >= 0 && t <= 32 && S && tests && flips && tests_inside(tests, ntests, N);
  const int L = checked_roots(ok, S, N, t, tables, st, pos, X);
  if (L < 0) return 0;
  if (!gf_kernels().clears_syndromes(S, t, X, L, tables.field)) return 0;
  ++st.codewords;
  // Test positions and roots, a position in both flipped twice.
  uint64_t all[BCH_TRIAL_MAX_FLIPS];
  int n = 0;
  for (int i = 0; i < ntests; ++i) all[n++] = tests[i];
  for (int i = 0; i < L; ++i) all[n++] = pos[i];
  std::sort(all, all + n);
  int c = 0;
  for (int i = 0; i < n;) {
    int j = i;
    while (j < n && all[j] == all[i]) ++j;
    if ((j - i) % 2) flips[c++] = all[i];
    i = j;
  }
  if (flip_count) *flip_count = c;
  return 1;
}

int bch_trial_decode(const uint32_t* S, const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t,
                     int parity_bits, const uint64_t* tests, int test_count, const GfTables& tables,
                     const BchEncoder& enc, uint8_t* dst, BchTrialStats* stats) {
  BchTrialStats scratch;
  BchTrialStats& st = stats ? *stats : scratch;
  const uint64_t N = 8 * len + static_cast<uint64_t>(parity_bits);
  const int ntests = test_count == 2 ? 2 : 1;
  uint64_t pos[BCH_MAX_POSITIONS];
  uint32_t X[BCH_MAX_POSITIONS];
  const bool ok = t >= 0 && t <= 32 && tables.m == m && len <= size &&
                  size - len == static_cast<uint64_t>(enc.parity_bytes) && enc.parity_bits == parity_bits && S &&
                  codeword && tests && (len == 0 || dst) && tests_inside(tests, ntests, N);
  const int L = checked_roots(ok, S, N, t, tables, st, pos, X);
  if (L < 0) return 0;

  // Verify the flipped word against the generator.
  std::vector<uint8_t> w(codeword, codeword + size);
  for (int i = 0; i < ntests; ++i) flip(w.data(), tests[i]);
  for (int i = 0; i < L; ++i) flip(w.data(), pos[i]);
  if (!bch_is_codeword(w.data(), len, w.data() + len, enc)) return 0;
  ++st.codewords;
  if (len > 0) std::memcpy(dst, w.data(), len);
  return 1;
}

}  // namespace ozarn
