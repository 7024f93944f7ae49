// Candidate list decoding: alternative decodings of a codeword or blob that
// the standard decoder cannot settle (two-pass decoding, then single-bit
// flips next to located error positions).  At most 16 per call.
#pragma once

#include <cstdint>
#include <vector>

#include "bch/catalogue.h"

namespace ozarn {

inline constexpr int BCH_MAX_CANDIDATES = 16;

// Candidates of len bytes each, written one after another to out.
// 0..min(max,16) candidates; 0 when max < 1; -1 on size mismatch.  Here and
// below a failed allocation throws std::bad_alloc: it says nothing about
// the data.
int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* out,
                            int max);

// Compact blob candidates: every candidate is the baseline with one
// codeword's data range replaced.
struct BlobCandidatePatch {
  uint64_t data_offset = 0;   // where the patch goes in the payload
  std::vector<uint8_t> data;  // the replacement for that codeword's data
};
struct BlobCandidates {
  std::vector<uint8_t> baseline;             // L bytes: decoded codewords, received data elsewhere
  std::vector<BlobCandidatePatch> patches;   // candidate i = baseline with patches[i] applied
};
// Same candidates, order and de-duplication as bch_blob_candidates.
int bch_blob_candidates_compact(const uint8_t* blob, uint64_t size, uint64_t L, const BchCode& code,
                                BlobCandidates& out, int max);
// Full copies: out holds max slots of L bytes.
int bch_blob_candidates(const uint8_t* blob, uint64_t size, uint64_t L, const BchCode& code, uint8_t* out, int max);

}  // namespace ozarn
