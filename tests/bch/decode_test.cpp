// BCH decoding: the fast paths (odd syndromes, Berlekamp–Massey without
// divisions and even steps, root finding by factoring, syndrome check of the
// flips) against the step-by-step reference in tests/support, and the
// decoders' contract over all 82 codes.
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
#include "support/bch_decode_reference.h"
#include "support/bch_reference.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// The portable kernels are always present; the other two come as pointers that may be null and are
// then left out, so the list holds one to three entries and the tests cover whatever is there.
std::vector<const GfKernels*> kernel_builds() {
  std::vector<const GfKernels*> v{&gf_kernels_portable()};
  if (gf_kernels_clmul()) v.push_back(gf_kernels_clmul());
  if (gf_kernels_vclmul()) v.push_back(gf_kernels_vclmul());
  return v;
}

// Builds each reference field once, on the first request for its m, and keeps it until the program
// ends, so callers may hold the reference. operator[] inserts an empty pointer for a new m, which
// is what the test for null detects.
const RefField& ref_field(int m) {
  static std::map<int, std::unique_ptr<RefField>> cache;
  auto& f = cache[m];
  if (!f) f = std::make_unique<RefField>(m);
  return *f;
}

const BchCode& code_of(int id) { return *bch_code_by_id(static_cast<uint32_t>(id)); }

// Returns len random data bytes followed by their parity. len must not exceed k of the code, and
// the caller's generator advances, so the order of calls decides the data.
std::vector<uint8_t> encoded(const BchCode& code, uint64_t len, std::mt19937& rng) {
  std::vector<uint8_t> data(len);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> cw(len + bch_parity_bytes(code));
  EXPECT_EQ(bch_encode_codeword(data.data(), len, code, cw.data()), 0);
  return cw;
}

// count distinct random positions in [0, N).
std::vector<uint64_t> random_positions(uint64_t N, int count, std::mt19937_64& rng) {
  // The set drops repeated draws, so count must not exceed N or the loop would not end. The result
  // is in ascending order.
  std::set<uint64_t> s;
  while (static_cast<int>(s.size()) < count) s.insert(rng() % N);
  return {s.begin(), s.end()};
}

// A data length for a codeword of the code: 0, 1, k, or something random
// (kept small for the large fields so the suite stays fast).
uint64_t pick_len(const BchCode& code, int i, std::mt19937_64& rng) {
  // k + 1 as the modulus lets k itself come up; the cap keeps random lengths at 4095 bytes or
  // less.
  const uint64_t k = bch_data_bytes(code);
  switch (i % 5) {
    case 0: return 0;
    case 1: return 1;
    case 2: return k;
    default: return rng() % std::min<uint64_t>(k + 1, 4096);
  }
}

// Coefficients of prod (1 - X_i x) for the given locators X_i.
std::vector<uint32_t> locator_of(const std::vector<uint32_t>& X, const RefField& f) {
  // Multiplies in one factor per locator; minus and plus are the same in characteristic 2, hence
  // the XOR. The constant term stays 1 and the degree is the number of locators: X1 and X2 give 1,
  // X1 ^ X2, X1 * X2.
  std::vector<uint32_t> c{1};
  for (uint32_t x : X) {
    std::vector<uint32_t> n(c.size() + 1, 0);
    for (size_t i = 0; i < c.size(); ++i) {
      n[i] ^= c[i];
      n[i + 1] ^= f.mul(c[i], x);
    }
    c = n;
  }
  return c;
}

}  // namespace

// ------------------------------------------------------------ syndromes

TEST(BchSyndromes, MatchBitSerialEvaluationForEveryCode) {
  std::mt19937 rng(10);
  std::mt19937_64 rng64(10);
  for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
    const BchCode& code = code_of(id);
    const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), 40);
    std::vector<uint8_t> cw = encoded(code, len, rng);
    const uint64_t N = 8 * len + code.parity_bits;
    // Draws 1 to 2t + 2 errors, past what the code can correct: syndromes are defined for any
    // received word.
    for (uint64_t p : random_positions(N, 1 + static_cast<int>(rng() % (2 * code.t + 2)), rng64))
      ref_flip(cw.data(), p);
    std::vector<uint32_t> want;
    ASSERT_TRUE(ref_syndromes(code, cw.data(), len, want)) << id;
    const GfTables* tb = gf_tables(code.m);
    const BchEncoder* enc = bch_encoder_for(code);
    // The filler shows up in the comparison if a syndrome is left unwritten.
    std::vector<uint32_t> S(2 * code.t, 0xdeadbeef);
    ASSERT_EQ(bch_syndromes(cw.data(), cw.size(), len, code.m, code.t, code.parity_bits, *enc, *tb, S.data()), 0);
    EXPECT_EQ(S, want) << "id " << id;
    for (const GfKernels* k : kernel_builds()) {
      // The kernels see only the remainder of the word modulo the generator. The generator is zero
      // at alpha^1 .. alpha^2t, so the remainder has the same values there as the whole word, and
      // only parity_bytes have to be evaluated.
      std::vector<uint8_t> rem(enc->parity_bytes);
      bch_remainder(cw.data(), len, cw.data() + len, *enc, rem.data());
      std::vector<uint32_t> S2(2 * code.t);
      k->syndromes(rem.data(), enc->parity_bytes, code.t, *tb, S2.data());
      EXPECT_EQ(S2, want) << k->name << " id " << id;
    }
  }
}

// bch_syndromes has three results: 0 with syndromes that are not all zero, 1 for a codeword, -1
// when the size is not len plus the parity bytes.
TEST(BchSyndromes, CleanWordAndSizeMismatch) {
  std::mt19937 rng(11);
  const BchCode& code = code_of(11);
  std::vector<uint8_t> cw = encoded(code, 50, rng);
  const GfTables* tb = gf_tables(code.m);
  const BchEncoder* enc = bch_encoder_for(code);
  uint32_t S[16] = {};
  EXPECT_EQ(bch_syndromes(cw.data(), cw.size(), 50, code.m, code.t, code.parity_bits, *enc, *tb, S), 1);
  EXPECT_EQ(bch_syndromes(cw.data(), cw.size() - 1, 50, code.m, code.t, code.parity_bits, *enc, *tb, S), -1);
  EXPECT_EQ(bch_syndromes(cw.data(), cw.size() + 1, 50, code.m, code.t, code.parity_bits, *enc, *tb, S), -1);
}

// ------------------------------------------------------ Berlekamp–Massey

TEST(BchBerlekampMassey, MatchesFullAlgorithmOnBinaryAndArbitrarySyndromes) {
  std::mt19937 rng(20);
  std::mt19937_64 rng64(20);
  for (int id : {1, 2, 7, 11, 16, 22, 28, 46, 52, 64, 80, 82}) {
    const BchCode& code = code_of(id);
    const RefField& f = ref_field(code.m);
    for (int iter = 0; iter < 30; ++iter) {
      std::vector<uint32_t> S;
      if (iter % 3 == 2) {
        // Arbitrary field elements: no binary word behind them.
        S.resize(2 * code.t);
        // f.n is 2^m - 1, so as a mask it keeps m bits and yields any field element, zero
        // included.
        for (auto& s : S) s = rng() & f.n;
      } else {
        const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), 64);
        std::vector<uint8_t> cw = encoded(code, len, rng);
        const int errors = 1 + static_cast<int>(rng() % (iter % 3 == 0 ? code.t : 3 * code.t));
        for (uint64_t p : random_positions(8 * len + code.parity_bits, errors, rng64)) ref_flip(cw.data(), p);
        if (!ref_syndromes(code, cw.data(), len, S)) continue;
      }
      std::vector<uint32_t> want;
      const int L = ref_berlekamp_massey(S.data(), code.t, f.poly, f.m, want);
      std::vector<uint32_t> got(BCH_LOCATOR_CAPACITY, 0);
      ASSERT_EQ(bch_berlekamp_massey(S.data(), code.t, f.poly, f.m, got.data()), L) << id;
      for (int j = 0; j <= L; ++j) ASSERT_EQ(got[j], want[j]) << "id " << id << " j " << j;
      for (int j = L + 1; j < REF_LOCATOR; ++j) ASSERT_EQ(want[j], 0u);
      // Both kernel builds, both modes where they apply: same L, same
      // locator up to a non-zero factor.
      const bool binary = iter % 3 != 2;
      // Skipping even steps is valid only for a binary word, where S_2j = S_j^2 makes every second
      // discrepancy zero. Arbitrary syndromes lack that relation, so for them both passes run with
      // skip false.
      for (const GfKernels* k : kernel_builds())
        for (bool skip : {false, binary}) {
          uint32_t C[BCH_LOCATOR_CAPACITY] = {};
          ASSERT_EQ(k->berlekamp_massey(S.data(), code.t, gf_field(f.m, f.poly), skip, 64, C), L) << k->name;
          ASSERT_NE(C[0], 0u);
          // Without divisions the locator comes out multiplied by some non-zero constant; dividing
          // by C[0] brings its constant term back to 1, as in the reference.
          const uint32_t scale = f.inv(C[0]);
          for (int j = 0; j <= L; ++j) ASSERT_EQ(f.mul(C[j], scale), want[j]) << k->name << " j " << j << " skip " << skip << " id " << id << " iter " << iter << " L " << L;
        }
    }
  }
}

// With S_1..S_61 zero and S_63 non-zero (t = 32) the tracked degree jumps to
// 63, past the 33 coefficients a locator of at most 32 errors needs; the
// arrays hold 65 and the decoders reject the word.
TEST(BchBerlekampMassey, DegreeAboveThirtyTwoIsComputedAndRejected) {
  const BchCode& code = code_of(22);  // m = 12, t = 32
  const RefField& f = ref_field(code.m);
  // w(x) = product of the minimal polynomials of alpha^1, alpha^3, ..., alpha^61:
  // zero at alpha^j for j <= 62, not at alpha^63.
  std::vector<uint32_t> w{1};
  std::set<uint32_t> done;
  for (uint32_t j = 1; j <= 61; j += 2) {
    // Walks the coset of j by doubling the exponent. done holds the exponents already used, so the
    // walk stops when it returns to its start, and a coset met before does not add its factors
    // twice.
    for (uint32_t e = j; done.insert(e).second; e = (2 * e) % f.n) {
      std::vector<uint32_t> n(w.size() + 1, 0);
      for (size_t i = 0; i < w.size(); ++i) {
        n[i + 1] ^= w[i];
        n[i] ^= f.mul(w[i], f.pow_a(e));
      }
      w = n;
    }
  }
  // Whole cosets were multiplied, so the coefficients lie in the two-element field and w can be
  // written as bits.
  for (uint32_t c : w) ASSERT_LE(c, 1u);  // binary
  const uint64_t len = 60;
  const uint64_t N = 8 * len + code.parity_bits;
  // 31 cosets of 12 exponents give degree 372, so 373 coefficients, against N = 480 + 384 = 864
  // positions.
  ASSERT_LT(w.size(), N);
  std::vector<uint8_t> cw(len + bch_parity_bytes(code), 0);
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i]) ref_flip(cw.data(), N - 1 - i);  // position N-1-i is the coefficient of x^i
  std::vector<uint32_t> S;
  ASSERT_TRUE(ref_syndromes(code, cw.data(), len, S));
  for (int j = 1; j <= 62; ++j) ASSERT_EQ(S[j - 1], 0u) << j;
  ASSERT_NE(S[62], 0u);

  // The first non-zero discrepancy comes at step 63, which lifts the degree from 0 to 63 at once.
  // The filler makes writes beyond index 63 visible.
  std::vector<uint32_t> out(BCH_LOCATOR_CAPACITY, 0xffffffff);
  ASSERT_EQ(bch_berlekamp_massey(S.data(), code.t, f.poly, f.m, out.data()), 63);
  EXPECT_EQ(out[0], 1u);
  for (int j = 1; j < 63; ++j) EXPECT_EQ(out[j], 0u) << j;
  EXPECT_EQ(out[63], S[62]);  // Lambda = 1 + S_63 x^63
  EXPECT_EQ(out[64], 0xffffffffu);  // nothing written past Lambda_L

  // On failure the decoder must leave dst as it was and set the count to 0, so both start with
  // other values.
  std::vector<uint8_t> dst(len, 0xaa);
  int corrected = 5;
  EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size(), len, code, dst.data(), &corrected), -1);
  EXPECT_EQ(corrected, 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(len, 0xaa));
  uint64_t pos[BCH_MAX_POSITIONS];
  EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), len, code, pos), -1);
}

// --------------------------------------------------------------- roots

TEST(BchRoots, FactoringFindsExactlyTheRootsInTheField) {
  std::mt19937 rng(30);
  for (int m : {7, 8, 9, 12, 13, 16, 17, 20, 22}) {
    const GfTables* tb = gf_tables(m);
    ASSERT_NE(tb, nullptr);
    const RefField& f = ref_field(m);
    for (int iter = 0; iter < 60; ++iter) {
      const int D = 1 + iter % 32;
      std::vector<uint32_t> lambda;
      std::vector<uint32_t> want;  // roots
      if (iter % 4 != 3) {
        // Distinct locators, sometimes with a repeated one and a factor
        // without roots (an irreducible quadratic) mixed in.
        std::set<uint32_t> X;
        while (static_cast<int>(X.size()) < D) X.insert(1 + rng() % f.n);
        std::vector<uint32_t> xs(X.begin(), X.end());
        // The factor 1 - X x is zero at the inverse of X, so the expected roots are inverted
        // locators. They are collected before a locator is repeated: a double root has to be
        // reported once.
        for (uint32_t x : xs) want.push_back(f.inv(x));
        if (iter % 4 == 1 && D + 1 <= 32) xs.push_back(xs[0]);
        lambda = locator_of(xs, f);
        if (iter % 4 == 2 && D + 2 <= 32) {
          // times x^2 + x + c with Tr(c) = 1
          uint32_t c;
          // x^2 + x has trace 0 for every x in the field, so it cannot equal a c of trace 1 and
          // the quadratic has no root there. want therefore stays as it is.
          do c = 1 + rng() % f.n;
          while (gf_trace(c, *tb) == 0);
          std::vector<uint32_t> n(lambda.size() + 2, 0);
          for (size_t i = 0; i < lambda.size(); ++i) {
            n[i] ^= f.mul(lambda[i], c);
            n[i + 1] ^= lambda[i];
            n[i + 2] ^= lambda[i];
          }
          lambda = n;
        }
      } else {
        lambda.resize(D + 1);
        for (auto& c : lambda) c = rng() & f.n;
        // A non-zero constant term keeps 0 from being a root, which is why the search below starts
        // at 1.
        lambda[0] = 1 + rng() % f.n;
        if (m <= 16)
          for (uint32_t x = 1; x <= f.n; ++x) {
            uint32_t v = 0, xp = 1;
            for (uint32_t c : lambda) v ^= f.mul(c, xp), xp = f.mul(xp, x);
            if (v == 0) want.push_back(x);
          }
        else {
          continue;  // no cheap brute force; covered by the Chien comparison below
        }
      }
      // r holds 32 roots, and a polynomial of degree L has at most L, so the degree is capped at
      // 32.
      if (lambda.size() > 33) continue;
      const int L = static_cast<int>(lambda.size()) - 1;
      std::sort(want.begin(), want.end());
      for (const GfKernels* k : kernel_builds()) {
        uint32_t r[32];
        const int c = k->roots(lambda.data(), L, *tb, r);
        // A negative result counts as no roots here, so the range handed to the vector stays
        // valid.
        std::vector<uint32_t> got(r, r + std::max(c, 0));
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << k->name << " m " << m << " iter " << iter;
      }
    }
  }
}

// A shortened word uses only N of the n positions of its field. The reference tries those N one by
// one, while the fast path finds roots anywhere in the field and bch_root_positions then drops the
// ones outside the word, so n can be smaller than c.
TEST(BchRoots, SamePositionsAsChienSearchOverShortenedWords) {
  std::mt19937 rng(31);
  for (int id : {5, 11, 22, 34, 44, 52, 69, 80}) {
    const BchCode& code = code_of(id);
    const GfTables* tb = gf_tables(code.m);
    const RefField& f = ref_field(code.m);
    for (int iter = 0; iter < 6; ++iter) {
      const uint64_t len = iter == 0 ? bch_data_bytes(code) : rng() % std::min<uint64_t>(bch_data_bytes(code), 3000);
      const uint64_t N = 8 * len + code.parity_bits;
      const int D = 1 + static_cast<int>(rng() % 32);
      std::vector<uint32_t> lambda(D + 1);
      std::vector<uint32_t> xs;
      if (iter % 2 == 0) {
        // Roots spread over the whole field: some fall outside the word.
        for (int i = 0; i < D; ++i) xs.push_back(1 + rng() % f.n);
        lambda = locator_of(xs, f);
      } else {
        for (auto& c : lambda) c = rng() & f.n;
        lambda[0] = 1;
      }
      const int L = static_cast<int>(lambda.size()) - 1;
      if (L > 32) continue;
      const std::vector<uint64_t> want = ref_chien(f, lambda, L, N);
      for (const GfKernels* k : kernel_builds()) {
        uint32_t r[32];
        const int c = k->roots(lambda.data(), L, *tb, r);
        uint64_t pos[32];
        const int n = bch_root_positions(r, c, N, *tb, pos, nullptr);
        // pos is compared without sorting, so bch_root_positions has to deliver the same order as
        // the reference.
        ASSERT_EQ(std::vector<uint64_t>(pos, pos + n), want) << k->name << " id " << id << " iter " << iter;
      }
    }
  }
}

// ------------------------------------------------------- codeword decode

// Up to t errors anywhere, padding bits too: the data comes back with the
// exact count, for every code and shortened lengths.
TEST(BchDecode, CorrectsUpToTErrorsForEveryCode) {
  std::mt19937 rng(40);
  std::mt19937_64 rng64(40);
  for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
    const BchCode& code = code_of(id);
    // Full codewords take about 128 KiB at m = 20 and more above it, so these codes get fewer
    // rounds; three still include the full length at i == 2.
    const int iters = code.m >= 20 ? 3 : 6;
    for (int i = 0; i < iters; ++i) {
      const uint64_t len = pick_len(code, i, rng64);
      const std::vector<uint8_t> cw = encoded(code, len, rng);
      std::vector<uint8_t> rx = cw;
      const uint64_t N = 8 * len + code.parity_bits;
      // The round with the full data length also gets exactly t errors, the hardest case for the
      // code; the others get 0 to t.
      const int errors = i == 2 ? code.t : static_cast<int>(rng() % (code.t + 1));
      for (uint64_t p : random_positions(N, errors, rng64)) ref_flip(rx.data(), p);
      // Parity fills the last byte from the top, so the spare bits are its low ones: code 1 has 8
      // - 7 = 1, code 11 with 80 parity bits has none. Changes there must not count as errors.
      const int pad = 8 * static_cast<int>(bch_parity_bytes(code)) - code.parity_bits;
      if (pad > 0 && (i & 1)) rx.back() ^= static_cast<uint8_t>(rng() % (1u << pad));
      std::vector<uint8_t> dst(len + 1, 0x5c);
      int corrected = -7;
      ASSERT_EQ(bch_decode_codeword(rx.data(), rx.size(), len, code, dst.data(), &corrected), 0)
          << "id " << id << " len " << len << " errors " << errors;
      EXPECT_EQ(corrected, errors) << "id " << id;
      EXPECT_TRUE(std::equal(cw.begin(), cw.begin() + static_cast<long>(len), dst.begin())) << "id " << id;
      EXPECT_EQ(dst[len], 0x5c);  // nothing past len
      if (errors > 0) {
        uint64_t pos[BCH_MAX_POSITIONS];
        const int c = bch_locate_errors(rx.data(), rx.size(), len, code, pos);
        ASSERT_EQ(c, errors) << "id " << id;
        for (int e = 0; e < c; ++e) ASSERT_NE(ref_bit(rx.data(), pos[e]), ref_bit(cw.data(), pos[e]));
      }
    }
  }
}

// More than t errors: the decoder agrees with the step-by-step reference
// (status, data, count), never claims more than t corrections, and whatever
// it returns is the data of a codeword.  Silent miscorrections (success with
// other data) are counted; they are what the CRC-16 above this layer catches.
TEST(BchDecode, BeyondTErrorsAgreesWithReference) {
  std::mt19937 rng(41);
  std::mt19937_64 rng64(41);
  int trials = 0, failed = 0, silent = 0;
  for (int id = 1; id <= BCH_CODE_COUNT; ++id) {
    const BchCode& code = code_of(id);
    const RefField& f = ref_field(code.m);
    for (int i = 0; i < 12; ++i) {
      const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), 1 + rng64() % 200);
      const std::vector<uint8_t> cw = encoded(code, len, rng);
      std::vector<uint8_t> rx = cw;
      const uint64_t N = 8 * len + code.parity_bits;
      // Draws t + 1 to 3t errors, but no more than the N positions that exist, because
      // random_positions needs count <= N.
      const int errors = std::min<int>(static_cast<int>(N), code.t + 1 + static_cast<int>(rng() % (2 * code.t)));
      for (uint64_t p : random_positions(N, errors, rng64)) ref_flip(rx.data(), p);
      const RefDecode want = ref_decode_codeword(f, code, rx.data(), len);
      std::vector<uint8_t> dst(len);
      int corrected = -1;
      const int st = bch_decode_codeword(rx.data(), rx.size(), len, code, dst.data(), &corrected);
      ++trials;
      ASSERT_EQ(st, want.status) << "id " << id << " errors " << errors;
      if (st == 0) {
        EXPECT_EQ(dst, want.data);
        EXPECT_EQ(corrected, want.corrected);
        EXPECT_LE(corrected, code.t);
        // Encoding the result again and counting the bits that differ from the received word shows
        // two things: the output belongs to a real codeword, and corrected is its distance. Only N
        // bits are compared, which leaves padding out.
        std::vector<uint8_t> re(rx.size());
        bch_encode_codeword(dst.data(), len, code, re.data());
        int diff = 0;
        for (uint64_t p = 0; p < N; ++p) diff += ref_bit(re.data(), p) != ref_bit(rx.data(), p);
        EXPECT_EQ(diff, corrected);  // a codeword within distance t of the word
        if (!std::equal(dst.begin(), dst.end(), cw.begin())) ++silent;
      } else {
        EXPECT_EQ(corrected, 0);
        ++failed;
      }
      std::vector<uint64_t> want_pos;
      const int wc = ref_locate_errors(f, code, rx.data(), len, want_pos);
      uint64_t pos[BCH_MAX_POSITIONS];
      const int c = bch_locate_errors(rx.data(), rx.size(), len, code, pos);
      ASSERT_EQ(c, wc) << "id " << id;
      if (c > 0) {
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + c), want_pos);
      }
    }
  }
  // RecordProperty puts the totals in the test report; of these, only the share of refused words
  // is checked.
  RecordProperty("trials", trials);
  RecordProperty("failed", failed);
  RecordProperty("silent_miscorrections", silent);
  EXPECT_GT(failed, trials / 2);  // most such words are refused
}

// Words of random bytes (nothing like a codeword): same outcome as the
// reference, positions included.
TEST(BchDecode, RandomWordsAgreeWithReference) {
  std::mt19937 rng(43);
  for (int id : {1, 2, 5, 9, 14, 22, 33, 46, 58, 64, 76, 82}) {
    const BchCode& code = code_of(id);
    const RefField& f = ref_field(code.m);
    for (int i = 0; i < 8; ++i) {
      const uint64_t len = std::min<uint64_t>(bch_data_bytes(code), rng() % 300);
      std::vector<uint8_t> rx(len + bch_parity_bytes(code));
      // Padding bits, where the code has any, are random too, so both decoders have to treat them
      // alike.
      for (auto& b : rx) b = static_cast<uint8_t>(rng());
      const RefDecode want = ref_decode_codeword(f, code, rx.data(), len);
      std::vector<uint8_t> dst(len);
      int corrected = -1;
      ASSERT_EQ(bch_decode_codeword(rx.data(), rx.size(), len, code, dst.data(), &corrected), want.status) << id;
      if (want.status == 0) {
        EXPECT_EQ(dst, want.data);
        EXPECT_EQ(corrected, want.corrected);
      }
      std::vector<uint64_t> want_pos;
      const int wc = ref_locate_errors(f, code, rx.data(), len, want_pos);
      uint64_t pos[BCH_MAX_POSITIONS];
      ASSERT_EQ(bch_locate_errors(rx.data(), rx.size(), len, code, pos), wc) << id;
      if (wc > 0) {
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + wc), want_pos) << id;
      }
    }
  }
}

TEST(BchDecode, CleanWordsPaddingAndSizes) {
  std::mt19937 rng(42);
  for (int id : {1, 2, 3, 11, 22, 82}) {
    const BchCode& code = code_of(id);
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{13}}) {
      std::vector<uint8_t> cw = encoded(code, len, rng);
      std::vector<uint8_t> dst(len + 1, 0);
      int corrected = 9;
      ASSERT_EQ(bch_decode_codeword(cw.data(), cw.size(), len, code, dst.data(), &corrected), 0);
      EXPECT_EQ(corrected, 0);
      uint64_t pos[BCH_MAX_POSITIONS];
      EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), len, code, pos), 0);
      // Padding bits of the last parity byte have no position.
      const int pad = 8 * static_cast<int>(bch_parity_bytes(code)) - code.parity_bits;
      if (pad > 0) {
        std::vector<uint8_t> rx = cw;
        // Flips all padding bits at once: code 2 has 2 parity bytes for 14 bits, so pad is 2 and
        // the mask is 3.
        rx.back() ^= static_cast<uint8_t>((1u << pad) - 1);
        ASSERT_EQ(bch_decode_codeword(rx.data(), rx.size(), len, code, dst.data(), &corrected), 0);
        EXPECT_EQ(corrected, 0);
        EXPECT_TRUE(std::equal(cw.begin(), cw.begin() + static_cast<long>(len), dst.begin()));
      }
      EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size() + 1, len, code, dst.data(), &corrected), -1);
      EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size() - 1, len, code, dst.data(), &corrected), -1);
      EXPECT_EQ(bch_locate_errors(cw.data(), cw.size() - 1, len, code, pos), -1);
      // The count is optional: a null pointer is accepted.
      EXPECT_EQ(bch_decode_codeword(cw.data(), cw.size(), len, code, dst.data(), nullptr), 0);
    }
  }
  // A data length above k cannot be a codeword of the code.
  const BchCode& code = code_of(1);
  // k is 15 for code 1 and its parity is 1 byte, so 17 matches len 16 plus parity and the size is
  // right; only the length above k can cause the refusal.
  std::vector<uint8_t> big(17, 0);
  uint8_t dst[16];
  EXPECT_EQ(bch_decode_codeword(big.data(), big.size(), 16, code, dst, nullptr), -1);
}

// ----------------------------------------------------------- blob decode

TEST(BchDecodeBlob, MultiCodewordBlobsWithErrorsInEveryCodeword) {
  std::mt19937 rng(50);
  std::mt19937_64 rng64(50);
  for (int id : {1, 2, 11, 16, 22, 40, 46}) {
    const BchCode& code = code_of(id);
    const uint64_t k = bch_data_bytes(code);
    const uint64_t p = bch_parity_bytes(code);
    // The lengths cover no data, one byte, exactly one full codeword, a second codeword with one
    // byte, and four codewords with 5 bytes in the last.
    for (uint64_t L : {uint64_t{0}, uint64_t{1}, k, k + 1, 3 * k + 5}) {
      std::vector<uint8_t> data(L);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const uint64_t size = bch_protected_size(L, code);
      std::vector<uint8_t> blob(size);
      ASSERT_EQ(bch_encode_blob(data.data(), L, code, blob.data()), size);
      int want = 0;
      for (uint64_t off = 0, pos = 0; off < size;) {
        // Codewords follow each other as data then parity, so off moves by c + p while pos moves
        // by c. Each is full except perhaps the last: with k = 15, p = 1 and L = 50 they would
        // hold 15, 15, 15 and 5 bytes at offsets 0, 16, 32 and 48.
        const uint64_t c = std::min(k, L - pos);
        const int e = static_cast<int>(rng() % (code.t + 1));
        for (uint64_t q : random_positions(8 * c + code.parity_bits, e, rng64)) ref_flip(blob.data() + off, q);
        want += e;
        off += c + p;
        pos += c;
        if (L == 0) break;
      }
      std::vector<uint8_t> dst(L + 1, 0);
      int corrected = -1;
      ASSERT_EQ(bch_decode_blob(blob.data(), size, L, code, dst.data(), &corrected), 0) << id << " " << L;
      EXPECT_EQ(corrected, want);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.begin()));
      EXPECT_EQ(bch_decode_blob(blob.data(), size + 1, L, code, dst.data(), &corrected), -1);
      EXPECT_EQ(bch_decode_blob(blob.data(), size - 1, L, code, dst.data(), &corrected), -1);
      // A wrong size also resets the count left by the successful decode.
      EXPECT_EQ(corrected, 0);
    }
  }
}

TEST(BchDecodeBlob, UncorrectableCodewordFailsTheBlob) {
  std::mt19937 rng(51);
  std::mt19937_64 rng64(51);
  const BchCode& code = code_of(11);  // m = 10, t = 8, k = 117, p = 10
  // 300 bytes split into 117, 117 and 66, three codewords and 330 bytes in all; the damaged one is
  // the middle, so good codewords on both sides must not hide the failure.
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> blob(bch_protected_size(300, code));
  bch_encode_blob(data.data(), 300, code, blob.data());
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> rx = blob;
    // Ten errors in codeword 1 (bytes 127..253): too far from every codeword
    // for a decode within distance 8, short of a vanishingly rare case.
    for (uint64_t q : random_positions(117 * 8 + 80, 10, rng64)) ref_flip(rx.data() + 127, q);
    std::vector<uint8_t> dst(300);
    int corrected = 3;
    EXPECT_EQ(bch_decode_blob(rx.data(), rx.size(), 300, code, dst.data(), &corrected), -1);
    EXPECT_EQ(corrected, 0);
  }
}
