// Chase-1 and Chase-2 searches, suspect positions, candidate lists and the
// cross-block combination order.
#include <gtest/gtest.h>

#include <algorithm>

#include "bch/decode.h"
#include "common/clock.h"
#include "repair/chase.h"
#include "repair_fixtures.h"

using namespace ozarn;
using namespace repair_test;

namespace {

bool holds(const std::vector<uint8_t>& out, int count, const std::vector<uint8_t>& data) {
  for (int i = 0; i < count; ++i)
    if (std::equal(data.begin(), data.end(), out.begin() + static_cast<long>(i * data.size()))) return true;
  return false;
}

struct Damaged {
  std::vector<uint8_t> cw, data;
  std::vector<uint64_t> errors;
};

Damaged damaged(const BchCode& code, uint64_t len, int errors, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Damaged d;
  d.cw = random_codeword(code, len, rng, &d.data);
  d.errors = distinct_positions(errors, 0, positions_of(code, len), rng);
  for (uint64_t e : d.errors) flip(d.cw, e);
  return d;
}

}  // namespace

TEST(ChaseSearch, CorrectableCodewordNeedsNoSearch) {
  const BchCode& code = code_mt(10, 8);
  for (int errors : {0, 8}) {
    Damaged d = damaged(code, 117, errors, 1);
    std::vector<uint8_t> out(64 * 117);
    ChaseCounters c1, c2;
    uint64_t s = 3;
    EXPECT_EQ(chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, &s, 1, &c1, -1), 0);
    EXPECT_EQ(chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, &s, 1, &c2, -1), 0);
    EXPECT_EQ(c1.trials, 0);
    EXPECT_EQ(c2.trials, 0);
  }
}

TEST(ChaseSearch, Chase1FindsTPlusOneInTheSuspectPass) {
  const BchCode& code = code_mt(10, 8);
  Damaged d = damaged(code, 117, 9, 2);
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  uint64_t suspects[2] = {5000, d.errors[4]};  // the first lies outside the codeword and is skipped
  int n = chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 1, suspects, 2, &c, -1);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 117), d.data);
  EXPECT_EQ(c.trials, 1);
  EXPECT_EQ(c.codewords, 1);
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.budget_hit, 0);
}

TEST(ChaseSearch, Chase1SweepsEveryPositionWithoutSuspects) {
  const BchCode& code = code_mt(10, 8);
  for (uint64_t len : {uint64_t{117}, uint64_t{20}}) {  // full and shortened codewords
    Damaged d = damaged(code, len, 9, 3 + len);
    std::vector<uint8_t> out(64 * len);
    ChaseCounters c;
    int n = chase1_search(d.cw.data(), d.cw.size(), len, &code, out.data(), 64, nullptr, 0, &c, -1);
    ASSERT_GE(n, 1);
    EXPECT_TRUE(holds(out, n, d.data));
    EXPECT_EQ(c.trials, static_cast<int32_t>(positions_of(code, len)));
    EXPECT_GE(c.codewords, 9);  // every error position yields the same block
    EXPECT_EQ(c.count, n);
  }
}

TEST(ChaseSearch, Chase1SkipsSuspectsInTheSweep) {
  const BchCode& code = code_mt(10, 8);
  Damaged d = damaged(code, 117, 12, 4);  // beyond Chase-1
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  uint64_t suspects[3] = {0, 7, 9999};
  chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, suspects, 3, &c, -1);
  EXPECT_EQ(c.trials, static_cast<int32_t>(positions_of(code, 117)));  // 2 suspect trials + N - 2 sweep trials
}

TEST(ChaseSearch, PastDeadlineStopsAfterTheFirstTrial) {
  const BchCode& code = code_mt(10, 8);
  Damaged d = damaged(code, 117, 12, 5);
  std::vector<uint8_t> out(64 * 117);
  const double past = monotonic_seconds() - 1;
  ChaseCounters c;
  uint64_t suspects[2] = {10, 11};
  chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, suspects, 2, &c, past);
  EXPECT_EQ(c.trials, 1);
  EXPECT_EQ(c.budget_hit, 1);
  chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, nullptr, 0, &c, past);
  EXPECT_EQ(c.trials, 1);  // position 0 of the sweep
  EXPECT_EQ(c.budget_hit, 1);
  chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, suspects, 2, &c, past);
  EXPECT_EQ(c.trials, 1);
  EXPECT_EQ(c.budget_hit, 1);
}

TEST(ChaseSearch, Chase2FindsTPlusTwoInThePairPass) {
  const BchCode& code = code_mt(10, 8);
  Damaged d = damaged(code, 117, 10, 6);
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  uint64_t suspects[3] = {d.errors[2], 3, d.errors[7]};
  // Pairs in order: (e2, 3), (e2, e7): the second decodes.
  int n = chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 1, suspects, 3, &c, -1);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 117), d.data);
  EXPECT_EQ(c.trials, 2);
}

TEST(ChaseSearch, Chase2AnchorSweepTriesEachPairOnce) {
  const BchCode& code = code_mt(10, 8);
  const uint64_t N = positions_of(code, 117);
  // Two errors beyond Chase-1, one of them among the first 128 positions
  // (an anchor), the other far away.
  Damaged d = damaged(code, 117, 8, 7);
  std::mt19937_64 rng(70);
  std::vector<uint64_t> extra;
  for (uint64_t p : {uint64_t{50}, N - 3}) {
    if (std::find(d.errors.begin(), d.errors.end(), p) != d.errors.end()) continue;
    flip(d.cw, p);
    extra.push_back(p);
  }
  ASSERT_EQ(extra.size(), 2u);
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  int n = chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, nullptr, 0, &c, -1);
  ASSERT_GE(n, 1);
  EXPECT_TRUE(holds(out, n, d.data));
  ASSERT_LT(n, 64);
  // Anchors 0..127: 128 (N - 128) pairs with a non-anchor plus 128·127/2 among anchors.
  EXPECT_EQ(static_cast<uint64_t>(c.trials), 128 * (N - 128) + 128 * 127 / 2);
}

TEST(SuspectPositions, LocatedPositionsThenNeighbours) {
  const BchCode& code = code_mt(10, 8);
  const uint64_t N = positions_of(code, 117);
  std::mt19937_64 rng(8);
  auto cw = random_codeword(code, 117, rng);
  // A correctable word with errors at both ends: the located positions
  // are exactly the errors, and the ends have one neighbour each.
  for (uint64_t p : {uint64_t{0}, uint64_t{40}, N - 1}) flip(cw, p);
  uint64_t out[32];
  int n = suspect_positions(cw.data(), cw.size(), 117, &code, out, 32);
  std::vector<uint64_t> got(out, out + n);
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 40, N - 1, 1, 39, 41, N - 2}));
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, &code, out, 4), 4);
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, &code, out, 0), 0);
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, nullptr, out, 32), 0);

  // Many errors: no duplicates, at most max.
  Damaged d = damaged(code, 117, 11, 9);
  n = suspect_positions(d.cw.data(), d.cw.size(), 117, &code, out, 32);
  ASSERT_LE(n, 32);
  std::vector<uint64_t> s(out, out + n);
  std::sort(s.begin(), s.end());
  EXPECT_EQ(std::unique(s.begin(), s.end()), s.end());
  for (uint64_t p : s) EXPECT_LT(p, N);

  // A valid codeword has no suspects.
  auto clean = random_codeword(code, 117, rng);
  EXPECT_EQ(suspect_positions(clean.data(), clean.size(), 117, &code, out, 32), 0);
}

// The codeword of an empty payload has no data: its candidate blocks are
// empty, come without storage, and are all one block (found by fuzzing:
// they were compared through null pointers).
TEST(CandidateListTest, EmptyBlocks) {
  CandidateList list;
  uint64_t total = 0;
  EXPECT_TRUE(candidate_list_add(list, 0, nullptr, total));
  EXPECT_FALSE(candidate_list_add(list, 0, nullptr, total));
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(total, 0u);
}

TEST(CandidateListTest, LimitsDuplicatesAndTotals) {
  CandidateList list;
  uint64_t total = 0;
  std::vector<uint8_t> block(10);
  for (int i = 0; i < 70; ++i) {
    block[0] = static_cast<uint8_t>(i);
    candidate_list_add(list, 10, block.data(), total);
  }
  EXPECT_EQ(list.count, 64);
  EXPECT_EQ(total, 640u);
  block[0] = 3;
  CandidateList other;
  EXPECT_TRUE(candidate_list_add(other, 10, block.data(), total));
  EXPECT_FALSE(candidate_list_add(other, 10, block.data(), total));  // duplicate
  EXPECT_EQ(total, 650u);
  candidate_list_clear(list, total);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.block_len, 0u);
  // The running total over all lists is capped at 128 MiB.
  uint64_t near_cap = CANDIDATE_LISTS_MAX_BYTES - 5;
  block[0] = 99;
  EXPECT_FALSE(candidate_list_add(other, 10, block.data(), near_cap));
  near_cap = CANDIDATE_LISTS_MAX_BYTES - 10;
  EXPECT_TRUE(candidate_list_add(other, 10, block.data(), near_cap));
  EXPECT_EQ(near_cap, CANDIDATE_LISTS_MAX_BYTES);
}

namespace {

std::vector<CandidateList> lists_of(const std::vector<int>& sizes) {
  std::vector<CandidateList> lists(sizes.size());
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i)
    for (int j = 0; j < sizes[i]; ++j) {
      uint8_t b[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(j)};
      candidate_list_add(lists[i], 2, b, total);
    }
  return lists;
}

std::vector<const CandidateList*> pointers(const std::vector<CandidateList>& lists) {
  std::vector<const CandidateList*> p;
  for (const auto& l : lists) p.push_back(&l);
  return p;
}

}  // namespace

TEST(CrossBlock, TakesPairsAMajorUpTo256) {
  auto lists = lists_of({20, 0, 20});
  uint64_t order[2] = {0, 2};
  std::vector<std::pair<int, int>> seen;
  auto r = cross_block_search(order, 2, pointers(lists), [&](uint64_t A, int a, uint64_t B, int b) {
    EXPECT_EQ(A, 0u);
    EXPECT_EQ(B, 2u);
    seen.emplace_back(a, b);
    return false;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::exhausted);
  ASSERT_EQ(seen.size(), 256u);
  EXPECT_EQ(seen[19], std::make_pair(0, 19));
  EXPECT_EQ(seen[20], std::make_pair(1, 0));
  EXPECT_EQ(seen.back(), std::make_pair(12, 15));
}

TEST(CrossBlock, PairOrderSuccessAndDeadline) {
  auto lists = lists_of({2, 2, 2});
  uint64_t order[3] = {0, 1, 2};
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  auto r = cross_block_search(order, 3, pointers(lists), [&](uint64_t A, int, uint64_t B, int) {
    if (pairs.empty() || pairs.back() != std::make_pair(A, B)) pairs.emplace_back(A, B);
    return false;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::exhausted);
  EXPECT_EQ(pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 2}, {1, 2}}));

  int calls = 0;
  r = cross_block_search(order, 3, pointers(lists), [&](uint64_t A, int a, uint64_t, int b) {
    ++calls;
    return A == 0 && a == 1 && b == 1;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::success);
  EXPECT_EQ(calls, 4);

  auto big = lists_of({30, 30});
  uint64_t two[2] = {0, 1};
  calls = 0;
  r = cross_block_search(two, 2, pointers(big), [&](uint64_t, int, uint64_t, int) {
    ++calls;
    return false;
  }, monotonic_seconds() - 1);
  EXPECT_EQ(r, CrossBlockResult::deadline);
  EXPECT_EQ(calls, 16);  // the clock is first read after 16 combinations
}

TEST(CrossBlock, NothingToCombine) {
  int calls = 0;
  auto count = [&](uint64_t, int, uint64_t, int) {
    ++calls;
    return false;
  };
  auto lists = lists_of({5, 0, 5});
  uint64_t one[1] = {0};
  EXPECT_EQ(cross_block_search(one, 1, pointers(lists), count, -1), CrossBlockResult::exhausted);
  uint64_t with_empty[2] = {0, 1};
  EXPECT_EQ(cross_block_search(with_empty, 2, pointers(lists), count, -1), CrossBlockResult::exhausted);
  EXPECT_EQ(calls, 0);
}
