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
#include "bch/trial.h"

namespace ozarn {

inline constexpr int CHASE_MAX_CANDIDATES = 64;
inline constexpr int CHASE_MAX_SUSPECTS = 32;
inline constexpr int CHASE2_MAX_ANCHORS = 128;
inline constexpr int CANDIDATE_LIST_MAX_BLOCKS = 64;
inline constexpr uint64_t CANDIDATE_LISTS_MAX_BYTES = 134217728;  // 128 MiB over all lists of an entry
inline constexpr int CROSS_BLOCK_MAX_COMBINATIONS = 256;
// Sweeps read the clock every 256 positions at t = 1 and more often as t
// grows, since a trial's cost grows with t squared (every position at t >= 16).
inline constexpr int CHASE_DEADLINE_STRIDE = 256;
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

// What the caller makes of a candidate.  The searches hand each distinct
// candidate to the caller as they find it, in their fixed order, as the
// positions where its codeword differs from the received word (flips,
// increasing, at most BCH_TRIAL_MAX_FLIPS):
//   pass_over  does not count toward the limit (it failed the CRC-16, so it
//              will never need unpacking; the search goes on);
//   keep       counts toward the limit;
//   accept     ends the search (the payload verified).
enum class ChaseVerdict { pass_over, keep, accept };
using ChaseSink = std::function<ChaseVerdict(const uint64_t* flips, int flip_count)>;

struct ChaseRun {
  int limit = CHASE_MAX_CANDIDATES;  // kept candidates that end the search (1..64)
  // Also search a word that standard decoding corrects, from its received
  // bits: when a payload fails its CRC-16 with every codeword decoded, a
  // codeword decoded to a wrong codeword is the likely cause.
  bool search_decodable = false;
  // Threads for the sweeps.  Candidates reach the sink in the same order,
  // and the search stops at the same trial with the same counters, whatever
  // the number; only where a deadline stops it depends on timing.
  unsigned workers = 1;
};

// Both searches with a sink.  Kept candidates (counters->count), or -1 on
// a bad argument, a size mismatch or exhausted storage; 0 with trials 0
// for a word that needs no search.  *accepted tells whether the sink
// accepted one.
int chase1_run(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
               const uint64_t* suspects, int suspect_count, const ChaseRun& run, const ChaseSink& sink,
               ChaseCounters* counters, double deadline, bool* accepted = nullptr);
int chase2_run(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
               const uint64_t* suspects, int suspect_count, const ChaseRun& run, const ChaseSink& sink,
               ChaseCounters* counters, double deadline, bool* accepted = nullptr);

// The data bytes of the candidate codeword: the received data with the
// flips inside the data bits applied.
void chase_candidate_data(const uint8_t* codeword, uint64_t data_len, const uint64_t* flips, int flip_count,
                          uint8_t* dst);

// The searches keeping every candidate (up to max_out): out holds max_out
// blocks of data_len bytes.  deadline: absolute monotonic_seconds value,
// negative for none.  Number of distinct candidates, or -1.
int chase1_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline);
int chase2_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline);

enum class CrossBlockResult { success, exhausted, deadline };
// What a combination gave: rejected by the CRC-16 (costs nothing, so it
// does not count toward the 256), rejected after unpacking, or verified.
enum class CrossBlockOutcome { crc_reject, reject, success };
// trial(A, a, B, b): the payload with codeword A's data replaced by block a
// of A's list and codeword B's by block b of B's list.
using CrossBlockTrial = std::function<CrossBlockOutcome(uint64_t A, int a, uint64_t B, int b)>;
// Pairs of codewords of order (ascending), a-major over their lists, at most
// 256 combinations that pass the CRC-16; lists is indexed by codeword number.
CrossBlockResult cross_block_search(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                    const CrossBlockTrial& trial, double deadline);

// The same search with the costly step on several threads.  passes: whether
// a combination passes the CRC-16 (cheap, on the caller's thread); verify:
// unpacks it and compares the SHA-256 (called from several threads at
// once); account: every combination tried, in the search's order, up to the
// one that ends it, with its outcome, so that the counters and the
// combination that wins are those of one thread.
struct CrossBlockSteps {
  std::function<bool(uint64_t A, int a, uint64_t B, int b)> passes;
  std::function<bool(uint64_t A, int a, uint64_t B, int b)> verify;
  std::function<void(CrossBlockOutcome)> account;
};
CrossBlockResult cross_block_run(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                 const CrossBlockSteps& steps, double deadline, unsigned workers);

}  // namespace ozarn
