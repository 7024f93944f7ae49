// Chase searches over one BCH codeword that standard decoding cannot settle,
// and the cross-block combination of candidates of two failed codewords.
//
// Test positions come from the decoder itself (suspect_positions: the
// positions its locator still points to, a second pass, their neighbours),
// then every position of the codeword in turn.  A trial flips one (Chase-1)
// or two (Chase-2) test bits by adding their flip contributions
// alpha^(i·(N-1-j)), i = 1..2t, to the syndromes of the received word and
// decodes from the adjusted syndromes (bch_trial_decode).  Every distinct
// data block that decodes to a valid codeword is a candidate; the caller
// accepts one only when the whole payload verifies.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bch/catalogue.h"

namespace ozarn {

inline constexpr int CHASE_MAX_CANDIDATES = 64;
inline constexpr int CHASE_MAX_SUSPECTS = 32;
inline constexpr int CHASE2_MAX_ANCHORS = 128;
inline constexpr int CANDIDATE_LIST_MAX_BLOCKS = 64;
inline constexpr uint64_t CANDIDATE_LISTS_MAX_BYTES = 134217728;  // 128 MiB over all lists of an entry
inline constexpr int CROSS_BLOCK_MAX_COMBINATIONS = 256;
inline constexpr int CHASE_DEADLINE_STRIDE = 256;  // sweeps read the clock every 256 positions
inline constexpr int CROSS_BLOCK_DEADLINE_STRIDE = 16;

// Result record of both searches; the first three fields follow the
// trial decoder's counters.
struct ChaseCounters {
  int32_t trials = 0;
  int32_t split = 0;
  int32_t codewords = 0;   // verified codewords, duplicates included
  int32_t count = 0;       // distinct candidates returned
  int32_t budget_hit = 0;  // 1 when the deadline stopped the search
};

// Candidate data blocks of one codeword, all block_len bytes long.
struct CandidateList {
  std::vector<uint8_t> data;  // count blocks back to back
  int32_t count = 0;
  uint64_t block_len = 0;
  const uint8_t* block(int i) const { return data.data() + static_cast<uint64_t>(i) * block_len; }
};

// Adds a copy of the block unless the list holds 64 blocks, the running
// total over all lists would pass 128 MiB, the block is already there, or
// storage runs out.  true when added.
bool candidate_list_add(CandidateList& list, uint64_t block_len, const uint8_t* block, uint64_t& running_total);
// Frees the storage and takes its bytes off the running total.
void candidate_list_clear(CandidateList& list, uint64_t& running_total);

// Up to max test positions for a failed codeword, without duplicates.
int suspect_positions(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
                      uint64_t* out, int max);

// deadline: absolute monotonic_seconds value, negative for none.  out holds
// max_out blocks of data_len bytes.  Number of distinct candidates, or -1.
int chase1_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline);
int chase2_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline);

enum class CrossBlockResult { success, exhausted, deadline };
// trial(A, a, B, b): the payload with codeword A's data replaced by block a
// of A's list and codeword B's by block b of B's list; true when it verifies.
using CrossBlockTrial = std::function<bool(uint64_t A, int a, uint64_t B, int b)>;
// Pairs of codewords of order (ascending), a-major over their lists, at most
// 256 combinations; lists is indexed by codeword number.
CrossBlockResult cross_block_search(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                    const CrossBlockTrial& trial, double deadline);

}  // namespace ozarn
