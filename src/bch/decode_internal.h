// Decoding a received codeword with some of its bits flipped, without
// copying it.  Syndromes are linear: flipping position q adds
// X_q^j = alpha^(j·(N-1-q)) to S_j, and the word is a codeword exactly when
// its odd syndromes are zero.  So the syndromes of the received word are
// computed once, and "flip these bits in a copy, then decode it" becomes
// "adjust the syndromes, then decode from them", with the same outcome.
// The candidate and trial decoders build on this.
#pragma once

#include <cstdint>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/gf.h"

namespace ozarn {

inline constexpr int BCH_MAX_SYNDROMES = 64;

struct BchWord {
  const BchCode* code = nullptr;
  const BchEncoder* enc = nullptr;
  const GfTables* tables = nullptr;  // set once syndromes are computed
  uint64_t len = 0;
  uint64_t N = 0;       // used bits: 8·len + parity_bits
  bool clean = false;   // remainder zero
  uint8_t rem[BCH_GENERATOR_REGISTER_BYTES];  // the remainder register
  uint32_t S[BCH_MAX_SYNDROMES];  // S_1..S_2t (all zero for a clean word); set by bch_word_syndromes
};

// The outcome of locating errors from a set of syndromes.
struct BchLocated {
  int L = 0;       // locator degree
  int count = 0;   // roots inside the codeword
  uint64_t pos[BCH_MAX_POSITIONS];  // increasing
  uint32_t X[BCH_MAX_POSITIONS];    // their error locators
};

// Reads the word: -1 when size does not fit the layout (or len > k) or the
// encoder cannot be built, else 0 with the remainder checked.  syndromes:
// also compute S (and get the field tables) when the word is not clean;
// -1 when the tables cannot be obtained.  enc: the code's encoder when the
// caller has it already.
int bch_read_word(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, bool syndromes,
                  BchWord& w, const BchEncoder* enc = nullptr);

// bch_decode_codeword with the code's encoder at hand.
int bch_decode_codeword_with(const BchEncoder& enc, const uint8_t* codeword, uint64_t size, uint64_t len,
                             const BchCode& code, uint8_t* dst, int* corrected);

// Gets the field tables and S of a word read without them; -1 when the
// tables cannot be obtained.
int bch_word_syndromes(BchWord& w);

// Syndromes of the word with the given positions flipped (as many as the
// word has, 2t).  Needs the tables (bch_read_word with syndromes, or any
// word after bch_word_tables).
void bch_flipped_syndromes(const BchWord& w, const uint64_t* flips, int nflips, uint32_t* S);
// True when every S_j (j odd < 2t) is zero: the flipped word is a codeword.
bool bch_syndromes_clear(const uint32_t* S, int t);

// Berlekamp–Massey and root finding on syndromes S of a word that is not a
// codeword; false when the degree is below 1 or above limit.
bool bch_locate_from_syndromes(const uint32_t* S, const BchCode& code, uint64_t N, const GfTables& tables, int limit,
                               BchLocated& out);

// The standard decode of the word with flips applied: 0 when it decodes,
// with the positions it corrects in out (out.count of them, 0 when the
// flipped word is already a codeword); -1 when it does not.
int bch_decode_flipped(const BchWord& w, const uint64_t* flips, int nflips, BchLocated& out);
// Error location on the word with flips applied, as bch_locate_errors:
// 0 valid, c > 0 positions in out.pos, or -1.
int bch_locate_flipped(const BchWord& w, const uint64_t* flips, int nflips, BchLocated& out);

// Copies the len data bytes of the codeword to dst with the positions of
// both lists flipped (positions in the parity bits are ignored).
void bch_copy_flipped(const uint8_t* codeword, uint64_t len, const uint64_t* a, int na, const uint64_t* b, int nb,
                      uint8_t* dst);

}  // namespace ozarn
