// The cross-block search: combinations of the candidate lists of two
// failed codewords, in the order given, their CRC-16 checked from the
// blocks' deltas and those that pass verified, several at once.
#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "common/clock.h"
#include "common/ordered_run.h"
#include "repair/chase.h"

namespace ozarn {

namespace {

bool deadline_passed(double deadline) { return deadline >= 0 && monotonic_seconds() > deadline; }

// Calls visit(A, a, B, b) for the combinations in order until it returns false.
template <typename Visit>
void for_each_combination(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                          Visit&& visit) {
  for (size_t i = 0; i < order_len; ++i) {
    for (size_t j = i + 1; j < order_len; ++j) {
      uint64_t A = order[i], B = order[j];
      if (A >= lists.size() || B >= lists.size() || !lists[A] || !lists[B]) continue;
      const CandidateList& la = *lists[A];
      const CandidateList& lb = *lists[B];
      if (la.count == 0 || lb.count == 0) continue;
      for (int a = 0; a < la.count; ++a)
        for (int b = 0; b < lb.count; ++b)
          if (!visit(A, a, B, b)) return;
    }
  }
}

}  // namespace

CrossBlockResult cross_block_search(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                    const CrossBlockTrial& trial, double deadline) {
  int combinations = 0;  // combinations that passed the CRC-16
  uint64_t tried = 0;
  CrossBlockResult result = CrossBlockResult::exhausted;
  for_each_combination(order, order_len, lists, [&](uint64_t A, int a, uint64_t B, int b) {
    ++tried;
    const CrossBlockOutcome o = trial(A, a, B, b);
    if (o == CrossBlockOutcome::reject) ++combinations;
    if (o == CrossBlockOutcome::success) {
      result = CrossBlockResult::success;
    } else if (tried % CROSS_BLOCK_DEADLINE_STRIDE == 0 && deadline_passed(deadline)) {
      result = CrossBlockResult::deadline;
    } else if (combinations >= CROSS_BLOCK_MAX_COMBINATIONS) {
      result = CrossBlockResult::exhausted;
    } else {
      return true;
    }
    return false;
  });
  return result;
}

CrossBlockResult cross_block_run(const uint64_t* order, size_t order_len, const std::vector<const CandidateList*>& lists,
                                 const CrossBlockSteps& steps, double deadline, unsigned workers) {
  // Combinations that pass the CRC-16 are gathered, as many as there are
  // workers, and verified together; then everything up to them is accounted
  // for in order.  A run of combinations that fail it is only counted.
  struct Pending {
    uint64_t A, B;
    int a, b;
    uint64_t crc_fails_before;  // failing combinations between the previous one and this
    uint64_t tried;             // its number in the order
    bool ok = false;
  };
  const size_t batch = std::max(1u, workers);
  std::vector<Pending> pending;
  uint64_t crc_fails = 0, tried = 0;
  int combinations = 0;
  CrossBlockResult result = CrossBlockResult::exhausted;
  bool ended = false;

  // The deadline is read for them as they are met, every 16 combinations.
  auto account_fails = [&](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) steps.account(CrossBlockOutcome::crc_reject);
  };
  auto flush = [&] {
    if (pending.size() > 1) {
      // On the worker pool; what a verification throws reaches the caller
      // once none is running.
      ordered_run(
          pending.size(), pending.size(), workers,
          [&](size_t i, const std::atomic<bool>&) {
            Pending& p = pending[i];
            p.ok = steps.verify(p.A, p.a, p.B, p.b);
          },
          [](size_t) { return true; });
    } else if (!pending.empty()) {
      pending[0].ok = steps.verify(pending[0].A, pending[0].a, pending[0].B, pending[0].b);
    }
    for (const Pending& p : pending) {
      account_fails(p.crc_fails_before);
      steps.account(p.ok ? CrossBlockOutcome::success : CrossBlockOutcome::reject);
      if (p.ok) {
        result = CrossBlockResult::success;
        ended = true;
        break;
      }
      ++combinations;
      if (p.tried % CROSS_BLOCK_DEADLINE_STRIDE == 0 && deadline_passed(deadline)) {
        result = CrossBlockResult::deadline;
        ended = true;
        break;
      }
      if (combinations >= CROSS_BLOCK_MAX_COMBINATIONS) {
        ended = true;
        break;
      }
    }
    pending.clear();
  };

  for_each_combination(order, order_len, lists, [&](uint64_t A, int a, uint64_t B, int b) {
    ++tried;
    if (steps.passes(A, a, B, b)) {
      pending.push_back({A, B, a, b, crc_fails, tried});
      crc_fails = 0;
      // No more at once than can still count toward the limit.
      if (pending.size() >= std::min<size_t>(batch, CROSS_BLOCK_MAX_COMBINATIONS - combinations)) flush();
      return !ended;
    }
    ++crc_fails;
    if (tried % CROSS_BLOCK_DEADLINE_STRIDE == 0 && deadline_passed(deadline)) {
      flush();
      if (!ended) {
        account_fails(crc_fails);
        result = CrossBlockResult::deadline;
        ended = true;
      }
    }
    return !ended;
  });
  if (!ended) {
    flush();
    if (!ended) account_fails(crc_fails);
  }
  return result;
}

}  // namespace ozarn
