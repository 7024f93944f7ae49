#include "repair/chase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "bch/decode.h"
#include "bch/decode_internal.h"
#include "bch/gf.h"
#include "bch/trial.h"
#include "common/clock.h"
#include "common/ordered_run.h"
#include "common/workers.h"

namespace ozarn {

namespace {

bool deadline_passed(double deadline) { return deadline >= 0 && monotonic_seconds() > deadline; }

// Positions of a sweep between two readings of the clock for a code of
// correction t.
uint64_t deadline_stride(int t) {
  const uint64_t t2 = static_cast<uint64_t>(t) * static_cast<uint64_t>(t);
  return std::max<uint64_t>(1, CHASE_DEADLINE_STRIDE / std::max<uint64_t>(1, t2));
}

constexpr uint64_t NO_KEY = UINT64_MAX;
constexpr uint64_t SWEEP_CHUNK = 4096;  // trials per piece of work handed to a thread (a multiple of 256)

// One codeword under search, read-only once set up, so that any number of
// threads can run trials on it.
//
// Trial order.  Chase-1: the suspects (inside the codeword, each once, in
// list order), then every other position upward.  Chase-2: the pairs of
// suspects, then for each anchor every position q, skipping q = a and an
// anchor q below a.  Each trial has a key that grows along this order.
//
// Duplicates without storage.  A trial yields the codeword C only when C
// lies within t of the tested word: with F the positions where C differs
// from the received word, testing the set T reaches C exactly when
// |F xor T| <= t (the bounded-distance decoder finds the one codeword
// within t, and never one farther away).  So C was found before the
// current trial exactly when a trial with a smaller key reaches it.
struct Search {
  const uint8_t* codeword;
  uint64_t size, len;
  const BchCode& code;
  const GfTables* tables = nullptr;
  std::vector<uint32_t> S;  // S_1..S_2t at index 0..2t-1
  uint64_t N = 0;
  uint32_t n = 0;
  int twot = 0;
  std::vector<uint64_t> suspects;        // inside the codeword, first occurrences, list order
  std::vector<uint64_t> sorted_suspects;
  // Chase-2.
  std::vector<uint64_t> anchors;
  std::vector<std::pair<uint64_t, uint32_t>> anchor_rank;  // (position, index), by position
  uint64_t fill_end = 0;

  Search(const uint8_t* cw, uint64_t sz, uint64_t l, const BchCode& c) : codeword(cw), size(sz), len(l), code(c) {}

  // 1: nothing to search; 0: ready; -1: failure.
  int prepare(const uint64_t* given, int given_count, bool search_decodable) {
    std::unique_ptr<BchEncoder> enc;
    int r = bch_prepare_trial(codeword, size, len, code, enc, tables, S);
    if (r == 1 && search_decodable) r = prepare_decodable();
    if (r != 0) return r;
    N = 8 * len + code.parity_bits;
    n = tables->n;
    twot = 2 * code.t;
    try {
      for (int i = 0; i < given_count; ++i)
        if (given[i] < N && std::find(suspects.begin(), suspects.end(), given[i]) == suspects.end())
          suspects.push_back(given[i]);
      sorted_suspects = suspects;
    } catch (const std::bad_alloc&) {
      return -1;
    }
    std::sort(sorted_suspects.begin(), sorted_suspects.end());
    return 0;
  }

  // Syndromes of a word that standard decoding corrects; 1 for a clean word.
  int prepare_decodable() {
    BchWord w;
    if (bch_read_word(codeword, size, len, code, true, w) != 0) return -1;
    if (w.clean) return 1;
    try {
      S.assign(w.S, w.S + 2 * code.t);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    tables = w.tables;
    return 0;
  }

  int prepare_anchors() {
    try {
      anchors.reserve(CHASE2_MAX_ANCHORS);
      for (uint64_t q : suspects)
        if (anchors.size() < CHASE2_MAX_ANCHORS) anchors.push_back(q);
      for (uint64_t q = 0; q < N && anchors.size() < CHASE2_MAX_ANCHORS; ++q) {
        fill_end = q + 1;
        if (std::find(anchors.begin(), anchors.end(), q) == anchors.end()) anchors.push_back(q);
      }
      for (size_t i = 0; i < anchors.size(); ++i) anchor_rank.emplace_back(anchors[i], static_cast<uint32_t>(i));
    } catch (const std::bad_alloc&) {
      return -1;
    }
    std::sort(anchor_rank.begin(), anchor_rank.end());
    return 0;
  }

  bool is_suspect(uint64_t q) const { return std::binary_search(sorted_suspects.begin(), sorted_suspects.end(), q); }
  uint64_t suspect_index(uint64_t q) const {
    for (size_t i = 0; i < suspects.size(); ++i)
      if (suspects[i] == q) return i;
    return NO_KEY;
  }
  bool counts_as_anchor(uint64_t q) const { return q < fill_end || is_suspect(q); }
  uint64_t anchor_index(uint64_t q) const {
    auto it = std::lower_bound(anchor_rank.begin(), anchor_rank.end(), std::make_pair(q, uint32_t{0}));
    return it != anchor_rank.end() && it->first == q ? it->second : NO_KEY;
  }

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

  int trial(const uint32_t* S_adj, const uint64_t* tests, int test_count, uint64_t* flips, BchTrialStats& st) const {
    int c = 0;
    return bch_trial_locate(S_adj, N, code.t, tests, test_count, *tables, flips, &c, &st) == 1 ? c : -1;
  }

  // Chase-1 keys: suspects by list index, then positions.
  uint64_t key1(uint64_t j) const {
    const uint64_t s = suspect_index(j);
    return s != NO_KEY ? s : suspects.size() + j;
  }
  // Whether a trial before the one with key `key` reaches the codeword
  // that differs from the received word at F.
  bool seen1(const uint64_t* F, int f, uint64_t key) const {
    const int t = code.t;
    if (f <= t - 1) return key > 0;  // every trial reaches it; the first one found it
    for (int i = 0; i < f; ++i)
      if (key1(F[i]) < key) return true;
    return false;
  }

  // Chase-2 keys: suspect pairs, then anchor-major over the positions.
  uint64_t sweep_key(uint64_t ai, uint64_t q) const {
    const uint64_t P = suspects.size();
    return P * P + ai * N + q;
  }
  // Whether the anchor sweep tries position q with anchor a.
  bool sweep_tries(uint64_t a, uint64_t q) const { return q != a && (!counts_as_anchor(q) || q > a); }
  // Key of the trial of the pair {x, y}, NO_KEY when it is never tried.
  uint64_t pair_key(uint64_t x, uint64_t y) const {
    const uint64_t sx = suspect_index(x), sy = suspect_index(y);
    if (sx != NO_KEY && sy != NO_KEY) return std::min(sx, sy) * suspects.size() + std::max(sx, sy);
    uint64_t best = NO_KEY;
    const uint64_t ax = anchor_index(x), ay = anchor_index(y);
    if (ax != NO_KEY && sweep_tries(x, y)) best = std::min(best, sweep_key(ax, y));
    if (ay != NO_KEY && sweep_tries(y, x)) best = std::min(best, sweep_key(ay, x));
    return best;
  }
  uint64_t first_sweep_q(uint64_t a) const {
    for (uint64_t q = 0; q < N; ++q)
      if (sweep_tries(a, q)) return q;
    return NO_KEY;
  }
  uint64_t first_key2() const {
    if (suspects.size() >= 2) return 1;  // the pair (0, 1): key 0·P + 1
    for (size_t ai = 0; ai < anchors.size(); ++ai) {
      const uint64_t q = first_sweep_q(anchors[ai]);
      if (q != NO_KEY) return sweep_key(ai, q);
    }
    return NO_KEY;
  }
  bool seen2(const uint64_t* F, int f, uint64_t key) const {
    const int t = code.t;
    auto in_F = [&](uint64_t q) { return std::binary_search(F, F + f, q); };
    if (f <= t - 2) return key > first_key2();
    if (f >= t + 1) {  // only pairs inside F reach it
      for (int i = 0; i < f; ++i)
        for (int j = i + 1; j < f; ++j)
          if (pair_key(F[i], F[j]) < key) return true;
      return false;
    }
    // Every pair with at least one position in F reaches it.
    const uint64_t P = suspects.size();
    if (P >= 2) {
      for (uint64_t r = 0; r < P; ++r)
        if (in_F(suspects[r])) return (r == 0 ? 1 : r) < key;
    }
    for (size_t ai = 0; ai < anchors.size(); ++ai) {
      const uint64_t a = anchors[ai];
      uint64_t q = NO_KEY;
      if (in_F(a)) {
        q = first_sweep_q(a);
      } else {
        for (int i = 0; i < f && q == NO_KEY; ++i)
          if (sweep_tries(a, F[i])) q = F[i];
      }
      if (q != NO_KEY) return sweep_key(ai, q) < key;
    }
    return false;
  }
};

// A piece of a sweep: the trials with sequence numbers [begin, end), run by
// one thread, with every new candidate it found and where in the piece.
struct alignas(64) Piece {
  struct Find {
    uint64_t offset;        // index into flips
    int flip_count;
    BchTrialStats before;   // the piece's counters before this trial
  };
  uint64_t begin = 0, end = 0;
  bool deadline = false;    // the deadline stopped it
  BchTrialStats stats;
  std::vector<Find> finds;
  std::vector<uint64_t> flips;

  void reset(uint64_t b, uint64_t e) {
    begin = b;
    end = e;
    deadline = false;
    stats = BchTrialStats{};
    finds.clear();
    flips.clear();
  }
  void record(const uint64_t* f, int count, const BchTrialStats& at) {
    finds.push_back({flips.size(), count, at});
    flips.insert(flips.end(), f, f + count);
  }
};

// The counters of a piece, kept on the producing thread's stack while it
// runs and stored in the piece when it ends: pieces produced side by side
// share no cache line that way.
struct PieceCounts {
  Piece& p;
  BchTrialStats st{};
  ~PieceCounts() { p.stats = st; }
};

using PieceWork = std::function<void(Piece&, const std::atomic<bool>& stop)>;
// Takes the pieces in order; false ends the sweep.
using PieceTake = std::function<bool(const Piece&)>;

// Runs the pieces of a sweep on the worker pool (up to `workers` threads
// with the caller) and hands them to take in order; pieces are produced at
// most a few ahead of it.  What a piece throws reaches the caller.
void run_pieces(uint64_t total, unsigned workers, const PieceWork& work, const PieceTake& take) {
  const uint64_t pieces = (total + SWEEP_CHUNK - 1) / SWEEP_CHUNK;
  const size_t window = workers <= 1 || pieces <= 1 ? 1 : 4 * static_cast<size_t>(workers);
  std::vector<Piece> slots(window);
  ordered_run(
      static_cast<size_t>(pieces), window, workers <= 1 ? 0 : workers,
      [&](size_t i, const std::atomic<bool>& stop) {
        Piece& p = slots[i % window];
        p.reset(i * SWEEP_CHUNK, std::min(total, (i + 1) * SWEEP_CHUNK));
        work(p, stop);
      },
      [&](size_t i) { return take(slots[i % window]); });
}

void add_stats(BchTrialStats& a, const BchTrialStats& b) {
  a.trials += b.trials;
  a.split += b.split;
  a.codewords += b.codewords;
}

// Hands the candidates of one search to the sink and keeps its counters.
struct Collector {
  const ChaseRun& run;
  const ChaseSink& sink;
  int limit;
  BchTrialStats stats;
  int kept = 0;
  bool accepted = false;
  bool budget_hit = false;

  Collector(const ChaseRun& r, const ChaseSink& s)
      : run(r), sink(s), limit(std::clamp(r.limit, 1, CHASE_MAX_CANDIDATES)) {}

  // false when the search ends with this candidate.
  bool offer(const uint64_t* flips, int count) {
    const ChaseVerdict v = sink(flips, count);
    if (v == ChaseVerdict::accept) {
      accepted = true;
      return false;
    }
    if (v == ChaseVerdict::keep) ++kept;
    return kept < limit;
  }
  bool done() const { return accepted || kept >= limit; }

  // A piece in order: its candidates up to the one that ends the search,
  // and its counters up to that trial.  false when the search ends.
  bool take(const Piece& p) {
    for (const Piece::Find& f : p.finds) {
      if (!offer(p.flips.data() + f.offset, f.flip_count)) {
        // Counters up to and including the trial of this candidate.
        stats.trials += f.before.trials + 1;
        stats.split += f.before.split + 1;
        stats.codewords += f.before.codewords + 1;
        return false;
      }
    }
    add_stats(stats, p.stats);
    if (p.deadline) {
      budget_hit = true;
      return false;
    }
    return true;
  }

  int finish(ChaseCounters* counters, bool* acc) const {
    if (counters) {
      counters->trials = stats.trials;
      counters->split = stats.split;
      counters->codewords = stats.codewords;
      counters->count = kept;
      counters->budget_hit = budget_hit ? 1 : 0;
    }
    if (acc) *acc = accepted;
    return kept;
  }
};

// One trial of a short pass run on the caller's thread; false when the
// search ends.
bool direct_trial(const Search& s, Collector& col, const uint32_t* S_adj, const uint64_t* tests, int test_count,
                  uint64_t key, bool chase2) {
  uint64_t flips[BCH_TRIAL_MAX_FLIPS];
  const int f = s.trial(S_adj, tests, test_count, flips, col.stats);
  if (f < 0) return true;
  if (chase2 ? s.seen2(flips, f, key) : s.seen1(flips, f, key)) return true;
  return col.offer(flips, f);
}

}  // namespace

namespace {

using Passes = void (*)(Search& s, Collector& col, const ChaseRun& run, double deadline);

// Sets up a search of the codeword and runs its passes.
int run_search(Passes passes, const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
               const uint64_t* suspects, int suspect_count, const ChaseRun& run, const ChaseSink& sink,
               ChaseCounters* counters, double deadline, bool* accepted) {
  if (counters) *counters = ChaseCounters{};
  if (accepted) *accepted = false;
  if (!code || !codeword) return -1;
  Search s(codeword, codeword_len, data_len, *code);
  const int r = s.prepare(suspects, suspects ? suspect_count : 0, run.search_decodable);
  if (r == 1) return 0;
  if (r < 0) return -1;
  Collector col(run, sink);
  passes(s, col, run, deadline);
  return col.finish(counters, accepted);
}

void chase1_passes(Search& s, Collector& col, const ChaseRun& run, double deadline) {

  // Suspect pass.
  uint32_t e[BCH_MAX_SYNDROMES], S_adj[BCH_MAX_SYNDROMES];
  bool go_on = true;
  for (size_t i = 0; i < s.suspects.size() && go_on; ++i) {
    const uint64_t j = s.suspects[i];
    s.exponents(j, e);
    s.add(s.S.data(), e, S_adj);
    go_on = direct_trial(s, col, S_adj, &j, 1, i, false);
    if (go_on && deadline_passed(deadline)) {
      col.budget_hit = true;
      go_on = false;
    }
  }
  // Sweep over every other position, in pieces.
  if (go_on && s.N > 0) {
    const PieceWork work = [&](Piece& p, const std::atomic<bool>& stop) {
      uint32_t ex[BCH_MAX_SYNDROMES], Sx[BCH_MAX_SYNDROMES];
      uint64_t flips[BCH_TRIAL_MAX_FLIPS];
      s.exponents(p.begin, ex);
      const uint64_t stride = deadline_stride(s.code.t);
      PieceCounts counts{p};
      uint64_t until_check = 1;
      for (uint64_t j = p.begin; j < p.end; ++j) {
        if (!s.is_suspect(j)) {
          s.add(s.S.data(), ex, Sx);
          const BchTrialStats before = counts.st;
          const int f = s.trial(Sx, &j, 1, flips, counts.st);
          if (f >= 0 && !s.seen1(flips, f, s.key1(j))) p.record(flips, f, before);
        }
        if (--until_check == 0) {
          until_check = stride;
          if (deadline_passed(deadline)) {
            p.deadline = true;
            return;
          }
          if (stop.load(std::memory_order_relaxed)) return;
        }
        s.step(ex);
      }
    };
    run_pieces(s.N, run.workers, work, [&](const Piece& p) { return col.take(p); });
  }
}

void chase2_passes(Search& s, Collector& col, const ChaseRun& run, double deadline) {

  // Pair pass over the suspects.
  uint32_t ea[BCH_MAX_SYNDROMES], eb[BCH_MAX_SYNDROMES], S_a[BCH_MAX_SYNDROMES], S_ab[BCH_MAX_SYNDROMES];
  const uint64_t P = s.suspects.size();
  bool go_on = true;
  for (uint64_t a = 0; a < P && go_on; ++a) {
    s.exponents(s.suspects[a], ea);
    s.add(s.S.data(), ea, S_a);
    for (uint64_t b = a + 1; b < P && go_on; ++b) {
      s.exponents(s.suspects[b], eb);
      s.add(S_a, eb, S_ab);
      const uint64_t tests[2] = {s.suspects[a], s.suspects[b]};
      go_on = direct_trial(s, col, S_ab, tests, 2, a * P + b, true);
      if (go_on && deadline_passed(deadline)) {
        col.budget_hit = true;
        go_on = false;
      }
    }
  }
  // Anchor sweep: every pair with at least one anchor, once.  Storage for
  // the anchors that cannot be had ends the search with the pair pass.
  if (go_on && s.N > 0 && s.prepare_anchors() == 0 && !s.anchors.empty()) {
    const PieceWork work = [&](Piece& p, const std::atomic<bool>& stop) {
      uint32_t xa[BCH_MAX_SYNDROMES], xq[BCH_MAX_SYNDROMES], Sa[BCH_MAX_SYNDROMES], Sq[BCH_MAX_SYNDROMES];
      uint64_t flips[BCH_TRIAL_MAX_FLIPS];
      uint64_t ai = p.begin / s.N, q = p.begin % s.N;
      auto start_anchor = [&] {
        s.exponents(s.anchors[ai], xa);
        s.add(s.S.data(), xa, Sa);
        s.exponents(q, xq);
      };
      start_anchor();
      const uint64_t stride = deadline_stride(s.code.t);
      PieceCounts counts{p};
      uint64_t until_check = 1;
      for (uint64_t i = p.begin; i < p.end; ++i) {
        const uint64_t a = s.anchors[ai];
        if (s.sweep_tries(a, q)) {
          s.add(Sa, xq, Sq);
          const uint64_t tests[2] = {a, q};
          const BchTrialStats before = counts.st;
          const int f = s.trial(Sq, tests, 2, flips, counts.st);
          if (f >= 0 && !s.seen2(flips, f, s.sweep_key(ai, q))) p.record(flips, f, before);
        }
        if (--until_check == 0) {
          until_check = stride;
          if (deadline_passed(deadline)) {
            p.deadline = true;
            return;
          }
          if (stop.load(std::memory_order_relaxed)) return;
        }
        if (++q == s.N) {
          q = 0;
          if (++ai < s.anchors.size()) start_anchor();
        } else {
          s.step(xq);
        }
      }
    };
    run_pieces(s.anchors.size() * s.N, run.workers, work, [&](const Piece& p) { return col.take(p); });
  }
}

}  // namespace

int chase1_run(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
               const uint64_t* suspects, int suspect_count, const ChaseRun& run, const ChaseSink& sink,
               ChaseCounters* counters, double deadline, bool* accepted) {
  return run_search(chase1_passes, codeword, codeword_len, data_len, code, suspects, suspect_count, run, sink,
                    counters, deadline, accepted);
}

int chase2_run(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code,
               const uint64_t* suspects, int suspect_count, const ChaseRun& run, const ChaseSink& sink,
               ChaseCounters* counters, double deadline, bool* accepted) {
  return run_search(chase2_passes, codeword, codeword_len, data_len, code, suspects, suspect_count, run, sink,
                    counters, deadline, accepted);
}

namespace {

// The searches that keep every distinct candidate as a data block.
int collect_blocks(decltype(&chase1_run) search, const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len,
                   const BchCode* code, uint8_t* out, int max_out, const uint64_t* suspects, int suspect_count,
                   ChaseCounters* counters, double deadline) {
  if (counters) *counters = ChaseCounters{};
  if (!code || !out || !codeword) return -1;
  if (max_out < 1) return 0;
  ChaseRun run;
  run.limit = std::min(max_out, CHASE_MAX_CANDIDATES);
  run.workers = worker_count();
  int count = 0;
  const ChaseSink keep_all = [&](const uint64_t* flips, int n) {
    chase_candidate_data(codeword, data_len, flips, n, out + static_cast<uint64_t>(count) * data_len);
    ++count;
    return ChaseVerdict::keep;
  };
  return search(codeword, codeword_len, data_len, code, suspects, suspect_count, run, keep_all, counters, deadline,
                nullptr);
}

}  // namespace

int chase1_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline) {
  return collect_blocks(chase1_run, codeword, codeword_len, data_len, code, out, max_out, suspects, suspect_count,
                        counters, deadline);
}

int chase2_search(const uint8_t* codeword, uint64_t codeword_len, uint64_t data_len, const BchCode* code, uint8_t* out,
                  int max_out, const uint64_t* suspects, int suspect_count, ChaseCounters* counters, double deadline) {
  return collect_blocks(chase2_run, codeword, codeword_len, data_len, code, out, max_out, suspects, suspect_count,
                        counters, deadline);
}

}  // namespace ozarn
