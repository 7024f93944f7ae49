#include "repair/chase.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bch/decode.h"
#include "bch/gf.h"
#include "bch/trial.h"
#include "common/clock.h"

namespace ozarn {

namespace {

bool deadline_passed(double deadline) { return deadline >= 0 && monotonic_seconds() > deadline; }

void flip_bit(uint8_t* bytes, uint64_t j) { bytes[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8)); }

// State of one search over one codeword: the prepared syndromes, the trial
// decoder's inputs, and the distinct candidates found so far.
struct Search {
  const uint8_t* codeword;
  uint64_t size, len;
  const BchCode& code;
  uint8_t* out;
  int limit;
  int count = 0;
  std::unique_ptr<BchEncoder> enc;
  const GfTables* tables = nullptr;
  std::vector<uint32_t> S;  // S_1..S_2t at index 0..2t-1
  uint64_t N = 0;
  uint32_t n = 0;
  int twot = 0;
  std::vector<uint8_t> block;
  BchTrialStats stats;
  std::vector<uint64_t> sorted_suspects;

  Search(const uint8_t* cw, uint64_t sz, uint64_t l, const BchCode& c, uint8_t* o, int lim)
      : codeword(cw), size(sz), len(l), code(c), out(o), limit(lim) {}

  // 1: nothing to search; 0: ready; -1: failure.
  int prepare(const uint64_t* suspects, int suspect_count) {
    int r = bch_prepare_trial(codeword, size, len, code, enc, tables, S);
    if (r != 0) return r;
    N = 8 * len + code.parity_bits;
    n = tables->n;
    twot = 2 * code.t;
    try {
      block.resize(len ? len : 1);
      if (suspect_count > 0) sorted_suspects.assign(suspects, suspects + suspect_count);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    std::sort(sorted_suspects.begin(), sorted_suspects.end());
    return 0;
  }

  bool is_suspect(uint64_t q) const { return std::binary_search(sorted_suspects.begin(), sorted_suspects.end(), q); }

  // Exponents of the flip contribution of position j: e_i = i·(N-1-j) mod n.
  void exponents(uint64_t j, uint32_t* e) const {
    uint64_t base = (N - 1 - j) % n;
    for (int i = 1; i <= twot; ++i) e[i - 1] = static_cast<uint32_t>((static_cast<uint64_t>(i) * base) % n);
  }
  // The contribution of j + 1 is that of j times alpha^(-i).
  void step(uint32_t* e) const {
    for (int i = 1; i <= twot; ++i) {
      uint32_t ui = static_cast<uint32_t>(i);
      e[i - 1] = e[i - 1] >= ui ? e[i - 1] - ui : e[i - 1] + n - ui;
    }
  }
  // dst = src + contribution with exponents e.
  void add(const uint32_t* src, const uint32_t* e, uint32_t* dst) const {
    const uint32_t* antilog = tables->antilog.data();
    for (int i = 0; i < twot; ++i) dst[i] = src[i] ^ antilog[e[i]];
  }

  // One trial decode; keeps a new data block.
  void trial(const uint32_t* S_adj, const uint64_t* tests, int test_count) {
    if (bch_trial_decode(S_adj, codeword, size, len, code.m, code.t, code.parity_bits, tests, test_count, *tables,
                         *enc, block.data(), &stats) != 1)
      return;
    for (int i = 0; i < count; ++i)
      if (std::memcmp(out + static_cast<uint64_t>(i) * len, block.data(), len) == 0) return;
    if (len) std::memcpy(out + static_cast<uint64_t>(count) * len, block.data(), len);
    ++count;
  }

  bool full() const { return count >= limit; }

  // Ends the search with the candidates found so far when the deadline has passed.
  bool out_of_time(double deadline, ChaseCounters* counters) const {
    if (!deadline_passed(deadline)) return false;
    if (counters) counters->budget_hit = 1;
    return true;
  }

  int finish(ChaseCounters* counters) const {
    if (counters) {
      counters->trials = stats.trials;
      counters->split = stats.split;
      counters->codewords = stats.codewords;
      counters->count = count;
    }
    return count;
  }
};

int check_arguments(const uint8_t* codeword, const BchCode* code, uint8_t* out, ChaseCounters* counters) {
  if (counters) *counters = ChaseCounters{};
  return (!code || !out || !codeword) ? -1 : 0;
}

}  // namespace

bool candidate_list_add(CandidateList& list, uint64_t block_len, const uint8_t* block, uint64_t& running_total) {
  if (list.count >= CANDIDATE_LIST_MAX_BLOCKS) return false;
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
  list.block_len = block_len;
  ++list.count;
  running_total += block_len;
  return true;
}

void candidate_list_clear(CandidateList& list, uint64_t& running_total) {
  running_total -= static_cast<uint64_t>(list.count) * list.block_len;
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
  for (int i = 0; i < np; ++i) {
    if (P[i] > 0) put(P[i] - 1);
    if (P[i] + 1 < N) put(P[i] + 1);
  }
  return count;
}

int chase1_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline) {
  if (check_arguments(codeword, code, out, counters) != 0) return -1;
  if (max_out < 1) return 0;
  if (!suspects) suspect_count = 0;
  Search s(codeword, codeword_len, data_len, *code, out, std::min(max_out, CHASE_MAX_CANDIDATES));
  int r = s.prepare(suspects, suspect_count);
  if (r == 1) return 0;
  if (r < 0) return -1;

  uint32_t e[64], S_adj[64];
  // Suspect pass.
  for (int i = 0; i < suspect_count && !s.full(); ++i) {
    uint64_t j = suspects[i];
    if (j >= s.N) continue;
    s.exponents(j, e);
    s.add(s.S.data(), e, S_adj);
    s.trial(S_adj, &j, 1);
    if (s.out_of_time(deadline, counters)) return s.finish(counters);
  }
  // Sweep pass over every position not yet tried.
  if (!s.full() && s.N > 0) {
    s.exponents(0, e);
    for (uint64_t j = 0; j < s.N; ++j) {
      if (!s.is_suspect(j)) {
        s.add(s.S.data(), e, S_adj);
        s.trial(S_adj, &j, 1);
      }
      if (s.full()) break;
      if (j % CHASE_DEADLINE_STRIDE == 0 && s.out_of_time(deadline, counters)) break;
      s.step(e);
    }
  }
  return s.finish(counters);
}

int chase2_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline) {
  if (check_arguments(codeword, code, out, counters) != 0) return -1;
  if (max_out < 1) return 0;
  if (!suspects) suspect_count = 0;
  Search s(codeword, codeword_len, data_len, *code, out, std::min(max_out, CHASE_MAX_CANDIDATES));
  int r = s.prepare(suspects, suspect_count);
  if (r == 1) return 0;
  if (r < 0) return -1;

  uint32_t ea[64], eb[64], S_a[64], S_ab[64];
  // Pair pass over the suspects.
  for (int a = 0; a < suspect_count && !s.full(); ++a) {
    if (suspects[a] >= s.N) continue;
    s.exponents(suspects[a], ea);
    s.add(s.S.data(), ea, S_a);
    for (int b = a + 1; b < suspect_count && !s.full(); ++b) {
      if (suspects[b] >= s.N) continue;
      s.exponents(suspects[b], eb);
      s.add(S_a, eb, S_ab);
      uint64_t tests[2] = {suspects[a], suspects[b]};
      s.trial(S_ab, tests, 2);
      if (s.out_of_time(deadline, counters)) return s.finish(counters);
    }
  }
  if (s.full()) return s.finish(counters);

  // Anchors: the suspects inside the codeword, then the lowest other positions.
  std::vector<uint64_t> anchors;
  try {
    anchors.reserve(CHASE2_MAX_ANCHORS);
  } catch (const std::bad_alloc&) {
    return s.finish(counters);
  }
  for (int i = 0; i < suspect_count && anchors.size() < CHASE2_MAX_ANCHORS; ++i)
    if (suspects[i] < s.N && std::find(anchors.begin(), anchors.end(), suspects[i]) == anchors.end())
      anchors.push_back(suspects[i]);
  uint64_t fill_end = 0;
  for (uint64_t q = 0; q < s.N && anchors.size() < CHASE2_MAX_ANCHORS; ++q) {
    fill_end = q + 1;
    if (std::find(anchors.begin(), anchors.end(), q) == anchors.end()) anchors.push_back(q);
  }

  // Anchor sweep: every pair with at least one anchor, once.
  for (uint64_t a : anchors) {
    if (s.full()) break;
    s.exponents(a, ea);
    s.add(s.S.data(), ea, S_a);
    s.exponents(0, eb);
    for (uint64_t q = 0; q < s.N; ++q) {
      bool anchor = q < fill_end || s.is_suspect(q);
      if (q != a && (!anchor || q > a)) {
        s.add(S_a, eb, S_ab);
        uint64_t tests[2] = {a, q};
        s.trial(S_ab, tests, 2);
        if (s.full()) break;
      }
      if (q % CHASE_DEADLINE_STRIDE == 0 && s.out_of_time(deadline, counters)) return s.finish(counters);
      s.step(eb);
    }
  }
  return s.finish(counters);
}

CrossBlockResult cross_block_search(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                    const CrossBlockTrial& trial, double deadline) {
  int combinations = 0;
  for (size_t i = 0; i < order_len; ++i) {
    for (size_t j = i + 1; j < order_len; ++j) {
      uint64_t A = order[i], B = order[j];
      if (A >= lists.size() || B >= lists.size() || !lists[A] || !lists[B]) continue;
      const CandidateList& la = *lists[A];
      const CandidateList& lb = *lists[B];
      if (la.count == 0 || lb.count == 0) continue;
      for (int a = 0; a < la.count; ++a) {
        for (int b = 0; b < lb.count; ++b) {
          ++combinations;
          if (trial(A, a, B, b)) return CrossBlockResult::success;
          if (combinations % CROSS_BLOCK_DEADLINE_STRIDE == 0 && deadline_passed(deadline))
            return CrossBlockResult::deadline;
          if (combinations >= CROSS_BLOCK_MAX_COMBINATIONS) return CrossBlockResult::exhausted;
        }
      }
    }
  }
  return CrossBlockResult::exhausted;
}

}  // namespace ozarn
