// Trial decoding against a plain version written here that follows the
// procedure literally: Berlekamp–Massey with divisions, x^(2^m) mod M by m
// squarings with top-down reduction, a Chien search over every position,
// and the remainder check of a flipped copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "bch/gf.h"
#include "bch/gf_kernels.h"
#include "bch/trial.h"
#include "support/bch_decode_reference.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

using Bytes = std::vector<uint8_t>;

const BchCode& code_of(int id) { return *bch_code_by_id(static_cast<uint32_t>(id)); }

const RefField& ref_field(int m) {
  static std::map<int, std::unique_ptr<RefField>> cache;
  auto& f = cache[m];
  if (!f) f = std::make_unique<RefField>(m);
  return *f;
}

// x^(2^m) + x mod monic M (degree L >= 2), squaring and reducing from the top.
std::vector<uint32_t> ref_frobenius_rest(const RefField& f, const std::vector<uint32_t>& M, int L) {
  std::vector<uint32_t> P(L, 0);
  P[1] = 1;
  for (int s = 0; s < f.m; ++s) {
    std::vector<uint32_t> Q(2 * L - 1, 0);
    for (int i = 0; i < L; ++i) Q[2 * i] = f.mul(P[i], P[i]);
    for (int d = 2 * L - 2; d >= L; --d) {
      if (Q[d] == 0) continue;
      for (int h = 0; h < L; ++h) Q[d - L + h] ^= f.mul(Q[d], M[h]);
      Q[d] = 0;
    }
    P.assign(Q.begin(), Q.begin() + L);
  }
  P[1] ^= 1;
  return P;
}

bool all_zero(const std::vector<uint32_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint32_t x) { return x == 0; });
}

struct RefTrial {
  int result = 0;
  BchTrialStats stats;
  Bytes dst;
};

RefTrial ref_trial(const RefField& f, const std::vector<uint32_t>& S, const Bytes& cw, uint64_t len,
                   const BchCode& code, const std::vector<uint64_t>& tests) {
  RefTrial r;
  const int t = code.t;
  std::vector<uint32_t> C;
  const int L = ref_berlekamp_massey(S.data(), t, f.poly, f.m, C);
  ++r.stats.trials;
  if (L > t) return r;
  std::vector<uint32_t> M(L + 1);
  if (L >= 1) {
    if (C[L] == 0) return r;  // fewer than L roots; the division is left out
    for (int i = 0; i <= L; ++i) M[i] = f.mul(C[i], f.inv(C[L]));
  }
  if (L >= 2 && !all_zero(ref_frobenius_rest(f, M, L))) return r;
  ++r.stats.split;
  const uint64_t N = 8 * len + code.parity_bits;
  std::vector<uint64_t> pos;
  if (L >= 1) pos = ref_chien(f, M, L, N);
  if (static_cast<int>(pos.size()) != L) return r;
  Bytes w = cw;
  for (uint64_t q : tests) ref_flip(w.data(), q);
  for (uint64_t q : pos) ref_flip(w.data(), q);
  if (!ref_is_codeword(code, w.data(), len)) return r;
  ++r.stats.codewords;
  r.result = 1;
  r.dst.assign(w.begin(), w.begin() + static_cast<long>(len));
  return r;
}

std::vector<uint32_t> adjusted(const RefField& f, const std::vector<uint32_t>& S, uint64_t N,
                               const std::vector<uint64_t>& tests) {
  std::vector<uint32_t> out = S;
  for (uint64_t q : tests)
    for (size_t j = 1; j <= S.size(); ++j) out[j - 1] ^= f.pow_a(j * (N - 1 - q));
  return out;
}

}  // namespace

TEST(BchSplitting, KernelTestMatchesFrobeniusByRepeatedSquaring) {
  std::mt19937 rng(70);
  for (int m : {7, 10, 13, 16, 19, 22}) {
    const GfTables* tb = gf_tables(m);
    const RefField& f = ref_field(m);
    int passed = 0;
    for (int iter = 0; iter < 80; ++iter) {
      const int L = 2 + iter % 31;
      std::vector<uint32_t> M(L + 1);
      if (iter % 3 == 0) {
        // Distinct roots (passes), or one of them doubled (fails).
        std::set<uint32_t> r;
        while (static_cast<int>(r.size()) < L) r.insert(1 + rng() % f.n);
        std::vector<uint32_t> roots(r.begin(), r.end());
        if (iter % 2) roots.back() = roots.front();
        M.assign(1, 1);
        for (uint32_t x : roots) {
          std::vector<uint32_t> n(M.size() + 1, 0);
          for (size_t i = 0; i < M.size(); ++i) {
            n[i + 1] ^= M[i];
            n[i] ^= f.mul(M[i], x);
          }
          M = n;
        }
      } else {
        for (auto& c : M) c = rng() & f.n;
        M[0] |= 1;
        M[L] = 1;
      }
      const bool want = all_zero(ref_frobenius_rest(f, M, L));
      passed += want;
      for (const GfKernels* k : {&gf_kernels_portable(), gf_kernels_clmul(), gf_kernels_vclmul()}) {
        if (!k) continue;
        uint32_t roots[32];
        const int c = k->split_roots(M.data(), L, *tb, roots);
        ASSERT_EQ(c >= 0, want) << k->name << " m " << m << " L " << L << " iter " << iter;
        if (c < 0) continue;
        ASSERT_EQ(c, L);
        std::set<uint32_t> distinct(roots, roots + c);
        ASSERT_EQ(static_cast<int>(distinct.size()), L);
        for (uint32_t x : distinct) {
          uint32_t v = 0, xp = 1;
          for (uint32_t coef : M) {
            v ^= f.mul(coef, xp);
            xp = f.mul(xp, x);
          }
          ASSERT_EQ(v, 0u);
        }
      }
    }
    EXPECT_GT(passed, 10) << m;
  }
}

// Random one- and two-position patterns on words the standard decoder
// refuses: result, data and all three counters agree with the plain trial.
TEST(BchTrialDecode, AgreesWithPlainTrial) {
  std::mt19937 rng(71);
  std::mt19937_64 rng64(71);
  BchTrialStats total_lib, total_ref;
  for (int id : {1, 2, 5, 7, 11, 16, 22, 28, 44}) {
    const BchCode& code = code_of(id);
    const RefField& f = ref_field(code.m);
    for (int word = 0; word < 4; ++word) {
      const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), word == 0 ? 2 : 1 + rng() % 120);
      const uint64_t N = 8 * len + code.parity_bits;
      Bytes data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      Bytes cw(len + bch_parity_bytes(code));
      bch_encode_codeword(data.data(), len, code, cw.data());
      const int nerr = std::min<int>(static_cast<int>(N) - 2, code.t + 1 + (word == 3));
      std::set<uint64_t> errs;
      while (static_cast<int>(errs.size()) < nerr) errs.insert(rng64() % N);
      for (uint64_t q : errs) ref_flip(cw.data(), q);
      std::vector<uint64_t> err(errs.begin(), errs.end());

      std::unique_ptr<BchEncoder> enc;
      const GfTables* tb = nullptr;
      std::vector<uint32_t> S;
      const int prep = bch_prepare_trial(cw.data(), cw.size(), len, code, enc, tb, S);
      if (prep == 1) continue;  // decoded to some codeword already
      ASSERT_EQ(prep, 0);
      std::vector<uint32_t> want_S;
      ASSERT_TRUE(ref_syndromes(code, cw.data(), len, want_S));
      ASSERT_EQ(S, want_S);
      for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint64_t> tests;
        const int count = 1 + trial % 2;
        for (int i = 0; i < count; ++i) {
          uint64_t q = trial % 3 == 0 ? err[rng() % err.size()] : rng64() % N;
          if (i == 1 && q == tests[0]) q = (q + 1) % N;
          tests.push_back(q);
        }
        const std::vector<uint32_t> Sp = adjusted(f, S, N, tests);
        std::vector<uint32_t> Sq(2 * code.t);
        bch_trial_syndromes(S.data(), code.t, N, tests.data(), count, *tb, Sq.data());
        ASSERT_EQ(Sq, Sp);
        const RefTrial want = ref_trial(f, Sp, cw, len, code, tests);
        BchTrialStats st;
        Bytes dst(len + 1, 0x77);
        const int got = bch_trial_decode(Sp.data(), cw.data(), cw.size(), len, code.m, code.t, code.parity_bits,
                                         tests.data(), count, *tb, *enc, dst.data(), &st);
        ASSERT_EQ(got, want.result) << "id " << id << " word " << word << " trial " << trial;
        ASSERT_EQ(st.trials, want.stats.trials);
        ASSERT_EQ(st.split, want.stats.split) << "id " << id << " word " << word << " trial " << trial;
        ASSERT_EQ(st.codewords, want.stats.codewords);
        if (got == 1) {
          EXPECT_TRUE(std::equal(want.dst.begin(), want.dst.end(), dst.begin()));
        }
        EXPECT_EQ(dst[len], 0x77);
        // Without the copy: the same verdict and counters, and the flips it
        // names turn the received word into that codeword.
        BchTrialStats st2;
        uint64_t flips[BCH_TRIAL_MAX_FLIPS];
        int nflips = -1;
        ASSERT_EQ(bch_trial_locate(Sp.data(), N, code.t, tests.data(), count, *tb, flips, &nflips, &st2), got);
        EXPECT_EQ(st2.trials, st.trials);
        EXPECT_EQ(st2.split, st.split);
        EXPECT_EQ(st2.codewords, st.codewords);
        if (got == 1) {
          Bytes w = cw;
          for (int i = 0; i < nflips; ++i) {
            if (i > 0) {
              EXPECT_LT(flips[i - 1], flips[i]);
            }
            ref_flip(w.data(), flips[i]);
          }
          EXPECT_TRUE(std::equal(want.dst.begin(), want.dst.end(), w.begin()));
          Bytes again(len + bch_parity_bytes(code));
          bch_encode_codeword(w.data(), len, code, again.data());
          EXPECT_EQ(again, w);
        }
        total_lib.trials += st.trials;
        total_lib.split += st.split;
        total_lib.codewords += st.codewords;
        total_ref.split += want.stats.split;
      }
    }
  }
  RecordProperty("trials", total_lib.trials);
  RecordProperty("split", total_lib.split);
  RecordProperty("codewords", total_lib.codewords);
  EXPECT_GT(total_lib.codewords, 20);
  EXPECT_GT(total_lib.split, total_lib.codewords);  // some split but failed the position or remainder check
  EXPECT_GT(total_lib.trials, total_lib.split);
}

TEST(BchTrialDecode, EdgeCases) {
  std::mt19937 rng(72);
  const BchCode& code = code_of(1);  // m = 7, t = 1
  const RefField& f = ref_field(code.m);
  Bytes data(10);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  Bytes cw(11);
  bch_encode_codeword(data.data(), 10, code, cw.data());
  const uint64_t N = 8 * 10 + 7;

  // At most t errors: nothing to try.
  Bytes one = cw;
  ref_flip(one.data(), 40);
  std::unique_ptr<BchEncoder> enc;
  const GfTables* tb = nullptr;
  std::vector<uint32_t> S;
  EXPECT_EQ(bch_prepare_trial(one.data(), one.size(), 10, code, enc, tb, S), 1);
  EXPECT_EQ(bch_prepare_trial(cw.data(), cw.size(), 10, code, enc, tb, S), 1);
  EXPECT_EQ(bch_prepare_trial(cw.data(), cw.size() + 1, 10, code, enc, tb, S), -1);

  // Two errors; flipping both leaves a codeword: S' = 0, L = 0.
  // (A pair the single-error decoder refuses: most pairs look like one
  // error elsewhere in this short code.)
  Bytes two;
  std::vector<uint64_t> both;
  for (uint64_t q = 61; q < N && both.empty(); ++q) {
    two = cw;
    ref_flip(two.data(), 3);
    ref_flip(two.data(), q);
    if (bch_prepare_trial(two.data(), two.size(), 10, code, enc, tb, S) == 0) both = {3, q};
  }
  ASSERT_EQ(both.size(), 2u);
  std::vector<uint32_t> Sp = adjusted(f, S, N, both);
  EXPECT_EQ(Sp, std::vector<uint32_t>(2, 0));
  BchTrialStats st;
  Bytes dst(10);
  EXPECT_EQ(bch_trial_decode(Sp.data(), two.data(), two.size(), 10, 7, 1, 7, both.data(), 2, *tb, *enc, dst.data(), &st),
            1);
  EXPECT_EQ(dst, data);
  EXPECT_EQ(st.trials, 1);
  EXPECT_EQ(st.split, 1);
  EXPECT_EQ(st.codewords, 1);

  // One of them flipped: the other is found as a degree-1 root.
  Sp = adjusted(f, S, N, {both[1]});
  EXPECT_EQ(bch_trial_decode(Sp.data(), two.data(), two.size(), 10, 7, 1, 7, &both[1], 1, *tb, *enc, dst.data(), &st),
            1);
  EXPECT_EQ(dst, data);
  EXPECT_EQ(st.trials, 2);
  EXPECT_EQ(st.split, 2);
  EXPECT_EQ(st.codewords, 2);

  // Syndromes whose locator has degree 2 > t count only as a trial.
  const uint32_t deg2[2] = {0, 5};  // S_1 = 0, S_2 != 0: L = 2 at the second step
  EXPECT_EQ(bch_trial_decode(deg2, two.data(), two.size(), 10, 7, 1, 7, &both[0], 1, *tb, *enc, dst.data(), &st), 0);
  EXPECT_EQ(st.trials, 3);
  EXPECT_EQ(st.split, 2);

  // A test position outside the codeword is refused.
  const uint64_t outside = N;
  EXPECT_EQ(bch_trial_decode(Sp.data(), two.data(), two.size(), 10, 7, 1, 7, &outside, 1, *tb, *enc, dst.data(), &st),
            0);
  EXPECT_EQ(st.trials, 4);
}

// Berlekamp–Massey can end with a zero leading coefficient (degree L as
// tracked, fewer in fact).  Such a locator cannot have L roots; the trial
// refuses it before the splitting test instead of dividing by zero.
TEST(BchTrialDecode, LocatorWithZeroLeadingCoefficientIsRefused) {
  std::mt19937 rng(73);
  const BchCode& code = code_of(5);  // m = 9, t = 4
  const GfTables* tb = gf_tables(code.m);
  const BchEncoder* enc = bch_encoder_for(code);
  const uint64_t len = 20;
  Bytes cw(len + bch_parity_bytes(code), 0);
  int found = 0;
  for (int iter = 0; iter < 200000 && found < 3; ++iter) {
    uint32_t S[8];
    for (auto& s : S) s = rng() & 7 ? rng() & tb->n : 0;  // zeros make cancellations likelier
    std::vector<uint32_t> C(BCH_LOCATOR_CAPACITY);
    const int L = bch_berlekamp_massey(S, code.t, tb->poly, code.m, C.data());
    if (L < 1 || L > code.t || C[L] != 0) continue;
    ++found;
    BchTrialStats st;
    const uint64_t q = 5;
    Bytes dst(len);
    EXPECT_EQ(bch_trial_decode(S, cw.data(), cw.size(), len, code.m, code.t, code.parity_bits, &q, 1, *tb, *enc,
                               dst.data(), &st),
              0);
    EXPECT_EQ(st.trials, 1);
    EXPECT_EQ(st.split, 0);
    EXPECT_EQ(st.codewords, 0);
  }
  EXPECT_GT(found, 0);
}
