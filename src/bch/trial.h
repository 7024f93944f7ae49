// Trial decoding for the Chase search: syndromes of the received word are
// computed once; each test pattern adjusts them by the flip contributions
// and is decoded from the adjusted syndromes.  A splitting test
// (x^(2^m) == x mod the monic locator) rejects most hopeless locators before
// any root search; every accepted pattern is verified against the generator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bch/catalogue.h"
#include "bch/gf.h"

namespace ozarn {

struct BchTrialStats {
  int32_t trials = 0;     // locators computed
  int32_t split = 0;      // locators that passed the splitting test
  int32_t codewords = 0;  // trials that produced a verified codeword
};

// -1 size mismatch; 1 the standard decode already succeeds;
// 0 set up: enc_out, tables_out and S_out (2t syndromes) filled.
int bch_prepare_trial(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code,
                      std::unique_ptr<BchEncoder>& enc_out, const GfTables*& tables_out, std::vector<uint32_t>& S_out);

// The syndromes of the codeword with the test positions flipped:
// S_out[j-1] = S_j + sum over the tests q of alpha^(j·(N-1-q)), j = 1..2t.
// test_count 2 = two test positions, else one.
void bch_trial_syndromes(const uint32_t* S, int t, uint64_t N, const uint64_t* tests, int test_count,
                         const GfTables& tables, uint32_t* S_out);

// Most positions a trial can change: two test flips and t <= 32 roots.
inline constexpr int BCH_TRIAL_MAX_FLIPS = 34;

// The trial decode without a copy of the codeword: 1 when the test flips
// and the roots of the locator give a codeword, with the positions where
// that codeword differs from the received word (test positions and roots,
// a position in both cancelling) in flips, increasing (room for
// BCH_TRIAL_MAX_FLIPS), and their number in *flip_count; else 0.  The
// codeword is verified by its syndromes: S' plus the roots' own syndromes
// is zero, which holds exactly when the generator remainder of the flipped
// word is zero.  Counts as bch_trial_decode.
int bch_trial_locate(const uint32_t* S, uint64_t N, int t, const uint64_t* tests, int test_count,
                     const GfTables& tables, uint64_t* flips, int* flip_count, BchTrialStats* stats);

// S: adjusted syndromes S'_1..S'_2t.  test_count 2 = two test positions, else one.
// 1 with len data bytes in dst when verified, else 0.  Adds 1 to stats->trials.
int bch_trial_decode(const uint32_t* S, const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t,
                     int parity_bits, const uint64_t* tests, int test_count, const GfTables& tables,
                     const BchEncoder& enc, uint8_t* dst, BchTrialStats* stats);

}  // namespace ozarn
