// The candidate lists of the searches, the data of a candidate, and the
// test positions a failed codeword suggests.
#include <cstring>
#include <new>
#include <vector>

#include "bch/decode.h"
#include "repair/chase.h"

namespace ozarn {

namespace {

// Position 0 is the top bit of byte 0, so position 10 flips 0x20 in byte 1.
void flip_bit(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

}  // namespace

void chase_candidate_data(const uint8_t* codeword, uint64_t data_len, const uint64_t* flips, int flip_count,
                          uint8_t* dst) {
  if (data_len) std::memcpy(dst, codeword, data_len);
  // Flips at or past 8 * data_len lie in the parity and are skipped, so candidates that differ
  // only there give the same data.
  for (int i = 0; i < flip_count; ++i)
    if (flips[i] < 8 * data_len) flip_bit(dst, flips[i]);
}

bool candidate_list_add(CandidateList& list, uint64_t block_len, const uint8_t* block, uint64_t& running_total) {
  if (list.count >= CANDIDATE_LIST_MAX_BLOCKS) return false;
  // Testing block_len first keeps the subtraction from wrapping, and subtracting instead of adding
  // keeps a large total from overflowing.
  if (block_len > CANDIDATE_LISTS_MAX_BYTES || running_total > CANDIDATE_LISTS_MAX_BYTES - block_len) return false;
  if (list.count > 0 && list.block_len != block_len) return false;
  // Empty blocks (the data of an empty payload) are all the same block.
  for (int i = 0; i < list.count; ++i)
    if (block_len == 0 || std::memcmp(list.block(i), block, block_len) == 0) return false;
  try {
    list.data.insert(list.data.end(), block, block + block_len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Count and total change only after the insert has succeeded, so a failed allocation leaves both
  // as they were.
  list.block_len = block_len;
  ++list.count;
  running_total += block_len;
  return true;
}

void candidate_list_clear(CandidateList& list, uint64_t& running_total) {
  // Must come before count and block_len are zeroed, and needs the same total the adds were
  // charged to.
  running_total -= static_cast<uint64_t>(list.count) * list.block_len;
  // The swap releases the memory, which clear() would keep as capacity.
  std::vector<uint8_t>().swap(list.data);
  list.count = 0;
  list.block_len = 0;
}

int suspect_positions(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
                      uint64_t* out, int max) {
  if (!out || !code || max <= 0 || !codeword) return 0;
  uint64_t P[BCH_MAX_POSITIONS], Q[BCH_MAX_POSITIONS];
  int np = bch_locate_errors(codeword, codeword_len, data_len, *code, P);
  if (np <= 0) return 0;
  int nq = 0;
  try {
    std::vector<uint8_t> copy(codeword, codeword + codeword_len);
    for (int i = 0; i < np; ++i) flip_bit(copy.data(), P[i]);
    nq = bch_locate_errors(copy.data(), codeword_len, data_len, *code, Q);
    if (nq < 0) nq = 0;
  } catch (const std::bad_alloc&) {
    // Without memory for the copy, the positions in P and their neighbours are still returned.
    nq = 0;
  }
  const uint64_t N = 8 * data_len + code->parity_bits;
  int count = 0;
  auto put = [&](uint64_t pos) {
    if (count >= max) return;
    for (int i = 0; i < count; ++i)
      if (out[i] == pos) return;
    out[count++] = pos;
  };
  for (int i = 0; i < np; ++i) put(P[i]);
  for (int i = 0; i < nq; ++i) put(Q[i]);
  // Neighbours come last, so a small max drops them first. With P = {0, 5}, no Q and room enough,
  // out becomes 0, 5, 1, 4, 6.
  for (int i = 0; i < np; ++i) {
    if (P[i] > 0) put(P[i] - 1);
    if (P[i] + 1 < N) put(P[i] + 1);
  }
  return count;
}

}  // namespace ozarn
