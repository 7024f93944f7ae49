// Chase-1 and Chase-2 searches, suspect positions, candidate lists and the
// cross-block combination order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <tuple>

#include "bch/decode.h"
#include "bch/gf.h"
#include "bch/trial.h"
#include "common/clock.h"
#include "repair/chase.h"
#include "repair_fixtures.h"

using namespace ozarn;
using namespace repair_test;

namespace {

// Damages codewords at known positions and checks that the searches recover the original data with
// exactly the expected amount of work. Counters are compared as strictly as results, since they
// show the order of trials and where a search stops. The first tests call the simple searches with
// a buffer of blocks laid end to end, which is what is scanned here; later ones give the threaded
// searches a sink and compare them with a plain search written below. The candidate lists and the
// search that combines two blocks are tested on small made-up lists, without any codewords.
bool holds(const std::vector<uint8_t>& out, int count, const std::vector<uint8_t>& data) {
  for (int i = 0; i < count; ++i)
    if (std::equal(data.begin(), data.end(), out.begin() + static_cast<long>(i * data.size()))) return true;
  return false;
}

// cw is the word after the flips, data the payload from before them, and errors the flipped
// positions, so a test can hand a true error position to a search.
struct Damaged {
  std::vector<uint8_t> cw, data;
  std::vector<uint64_t> errors;
};

// The positions are distinct, so no flip undoes another and the word has exactly the asked number
// of errors. The same seed gives the same word again.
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
  // No errors, and exactly t = 8: the decoder copes with both by itself. A suspect is passed all
  // the same, so zero trials is not for want of something to try.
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
  // Nine errors are one more than t. Flipping a true error leaves eight, which the decoder can
  // correct; flipping a sound bit makes ten.
  Damaged d = damaged(code, 117, 9, 2);
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  uint64_t suspects[2] = {5000, d.errors[4]};  // the first lies outside the codeword and is skipped
  // Room for one block ends the search at the first find, before the sweep, which makes the
  // counters exact. The skipped suspect does not count as a trial.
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
    // Room for 64 blocks keeps the search from stopping at the first find, so the whole sweep is
    // run and each position counts as one trial.
    int n = chase1_search(d.cw.data(), d.cw.size(), len, &code, out.data(), 64, nullptr, 0, &c, -1);
    ASSERT_GE(n, 1);
    EXPECT_TRUE(holds(out, n, d.data));
    EXPECT_EQ(c.trials, static_cast<int32_t>(positions_of(code, len)));
    EXPECT_GE(c.codewords, 9);  // every error position yields the same block
    // count tells the different blocks stored, while codewords also counts trials that gave a
    // block found before.
    EXPECT_EQ(c.count, n);
  }
}

TEST(ChaseSearch, Chase1SkipsSuspectsInTheSweep) {
  const BchCode& code = code_mt(10, 8);
  // With 12 errors, one right flip still leaves 11, too many for t = 8, so the true data is out of
  // reach and the sweep goes through to its end.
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
  // A time already gone by, where the other tests pass -1 for no deadline. The clock is read after
  // a trial and not before, so even a late search makes one.
  const double past = monotonic_seconds() - 1;
  ChaseCounters c;
  uint64_t suspects[2] = {10, 11};
  chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, suspects, 2, &c, past);
  EXPECT_EQ(c.trials, 1);
  EXPECT_EQ(c.budget_hit, 1);
  // The same counters are passed again and still show 1 trial, so each search starts them afresh
  // instead of adding to them.
  chase1_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, nullptr, 0, &c, past);
  EXPECT_EQ(c.trials, 1);  // position 0 of the sweep
  EXPECT_EQ(c.budget_hit, 1);
  chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 64, suspects, 2, &c, past);
  EXPECT_EQ(c.trials, 1);
  EXPECT_EQ(c.budget_hit, 1);
}

TEST(ChaseSearch, Chase2FindsTPlusTwoInThePairPass) {
  const BchCode& code = code_mt(10, 8);
  // Ten errors are t + 2, so both flips of a pair must hit true errors before the remaining eight
  // can be corrected.
  Damaged d = damaged(code, 117, 10, 6);
  std::vector<uint8_t> out(64 * 117);
  ChaseCounters c;
  uint64_t suspects[3] = {d.errors[2], 3, d.errors[7]};
  // Pairs in order: (e2, 3), (e2, e7): the second decodes.
  int n = chase2_search(d.cw.data(), d.cw.size(), 117, &code, out.data(), 1, suspects, 3, &c, -1);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 117), d.data);
  // Two trials and not one or three: this fixes the pair order given above.
  EXPECT_EQ(c.trials, 2);
}

TEST(ChaseSearch, Chase2AnchorSweepTriesEachPairOnce) {
  const BchCode& code = code_mt(10, 8);
  const uint64_t N = positions_of(code, 117);
  // Two errors beyond Chase-1, one of them among the first 128 positions
  // (an anchor), the other far away.
  Damaged d = damaged(code, 117, 8, 7);
  // Eight errors come from damaged and two more are added at chosen places, ten in all. A place
  // that is already an error is passed over, since flipping it again would mend it; the size check
  // below then fails instead of testing an easier word.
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
  // A full buffer would have ended the sweep early, and the exact trial count below holds for a
  // complete sweep. For N = 1000 it would be 128 · 872 + 8128 = 119744.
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
  // A smaller maximum cuts the list short, a maximum of zero or a null code gives an empty one.
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, &code, out, 4), 4);
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, &code, out, 0), 0);
  EXPECT_EQ(suspect_positions(cw.data(), cw.size(), 117, nullptr, out, 32), 0);

  // Many errors: no duplicates, at most max.
  Damaged d = damaged(code, 117, 11, 9);
  // Eleven errors are beyond t = 8, so the positions located need not be the true ones. They still
  // have to be distinct and inside the codeword, or the searches would waste trials.
  n = suspect_positions(d.cw.data(), d.cw.size(), 117, &code, out, 32);
  ASSERT_LE(n, 32);
  std::vector<uint64_t> s(out, out + n);
  std::sort(s.begin(), s.end());
  // On a sorted list, unique returns the end just when no value occurs twice.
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
  // The blocks differ in their first byte, so none is a duplicate. The list takes 64 and turns
  // away the last 6, which must not add to the total: 64 · 10 = 640.
  for (int i = 0; i < 70; ++i) {
    block[0] = static_cast<uint8_t>(i);
    candidate_list_add(list, 10, block.data(), total);
  }
  EXPECT_EQ(list.count, 64);
  EXPECT_EQ(total, 640u);
  block[0] = 3;
  CandidateList other;
  // A block with first byte 3 is already in the other list, yet it is accepted: duplicates are
  // looked for within one list.
  EXPECT_TRUE(candidate_list_add(other, 10, block.data(), total));
  EXPECT_FALSE(candidate_list_add(other, 10, block.data(), total));  // duplicate
  EXPECT_EQ(total, 650u);
  // Clearing gives the list's bytes back to the shared total: 650 - 640 leaves the 10 of the other
  // list.
  candidate_list_clear(list, total);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.block_len, 0u);
  // The running total over all lists is capped at 128 MiB.
  uint64_t near_cap = CANDIDATE_LISTS_MAX_BYTES - 5;
  block[0] = 99;
  // Five bytes are left and the block needs ten, so it is refused though it is new. With exactly
  // ten left it fits, so the cap itself may be reached. The refused block was not stored, or the
  // second try would fail as a duplicate.
  EXPECT_FALSE(candidate_list_add(other, 10, block.data(), near_cap));
  near_cap = CANDIDATE_LISTS_MAX_BYTES - 10;
  EXPECT_TRUE(candidate_list_add(other, 10, block.data(), near_cap));
  EXPECT_EQ(near_cap, CANDIDATE_LISTS_MAX_BYTES);
}

namespace {

// Each candidate is made of its list number and its place in the list, so no two are alike and
// none is dropped. Sizes must stay within the 64 that a list holds; a size of 0 stands for a block
// without candidates.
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

// The result points into lists, which must outlive it and not be resized meanwhile.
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
    return CrossBlockOutcome::reject;
  }, -1);
  // Of the 400 combinations 256 are tried; stopping at the limit is reported as exhausted, just
  // like reaching the end.
  EXPECT_EQ(r, CrossBlockResult::exhausted);
  // Combination n is candidate n / 20 of the first block and n % 20 of the second, so the last
  // one, number 255, is 12 and 15.
  ASSERT_EQ(seen.size(), 256u);
  EXPECT_EQ(seen[19], std::make_pair(0, 19));
  EXPECT_EQ(seen[20], std::make_pair(1, 0));
  EXPECT_EQ(seen.back(), std::make_pair(12, 15));
}

TEST(CrossBlock, CombinationsFailingTheCrcDoNotCountTowardTheLimit) {
  // 40 x 40 combinations; only every 10th passes the CRC-16, so all 1600 are
  // tried (160 that count), and with every one counting the search stops at 256.
  auto lists = lists_of({40, 40});
  uint64_t order[2] = {0, 1};
  int calls = 0;
  auto r = cross_block_search(order, 2, pointers(lists), [&](uint64_t, int, uint64_t, int) {
    return ++calls % 10 == 0 ? CrossBlockOutcome::reject : CrossBlockOutcome::crc_reject;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::exhausted);
  EXPECT_EQ(calls, 1600);
  calls = 0;
  r = cross_block_search(order, 2, pointers(lists), [&](uint64_t, int a, uint64_t, int b) {
    ++calls;
    // The very last combination wins. It is reached since the 1599 before it failed the CRC and
    // used up none of the limit.
    return a == 39 && b == 39 ? CrossBlockOutcome::success : CrossBlockOutcome::crc_reject;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::success);
  EXPECT_EQ(calls, 1600);
}

TEST(CrossBlock, PairOrderSuccessAndDeadline) {
  auto lists = lists_of({2, 2, 2});
  uint64_t order[3] = {0, 1, 2};
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  auto r = cross_block_search(order, 3, pointers(lists), [&](uint64_t A, int, uint64_t B, int) {
    // Each pair of blocks gives four calls in a row, so a pair is noted just when it changes.
    if (pairs.empty() || pairs.back() != std::make_pair(A, B)) pairs.emplace_back(A, B);
    return CrossBlockOutcome::reject;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::exhausted);
  EXPECT_EQ(pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 2}, {1, 2}}));

  int calls = 0;
  r = cross_block_search(order, 3, pointers(lists), [&](uint64_t A, int a, uint64_t, int b) {
    ++calls;
    return A == 0 && a == 1 && b == 1 ? CrossBlockOutcome::success : CrossBlockOutcome::reject;
  }, -1);
  EXPECT_EQ(r, CrossBlockResult::success);
  // For the first pair of blocks the order is (0,0), (0,1), (1,0), (1,1), so the fourth call
  // succeeds and the search stops there.
  EXPECT_EQ(calls, 4);

  // 900 combinations, enough that neither the end nor the limit of 256 is met before the deadline.
  auto big = lists_of({30, 30});
  uint64_t two[2] = {0, 1};
  calls = 0;
  r = cross_block_search(two, 2, pointers(big), [&](uint64_t, int, uint64_t, int) {
    ++calls;
    return CrossBlockOutcome::reject;
  }, monotonic_seconds() - 1);
  EXPECT_EQ(r, CrossBlockResult::deadline);
  EXPECT_EQ(calls, 16);  // the clock is first read after 16 combinations
}

TEST(CrossBlock, NothingToCombine) {
  int calls = 0;
  auto count = [&](uint64_t, int, uint64_t, int) {
    ++calls;
    return CrossBlockOutcome::reject;
  };
  auto lists = lists_of({5, 0, 5});
  uint64_t one[1] = {0};
  // A single block has no partner, and a block without candidates gives no combination, so the
  // callback is not called in either case.
  EXPECT_EQ(cross_block_search(one, 1, pointers(lists), count, -1), CrossBlockResult::exhausted);
  uint64_t with_empty[2] = {0, 1};
  EXPECT_EQ(cross_block_search(with_empty, 2, pointers(lists), count, -1), CrossBlockResult::exhausted);
  EXPECT_EQ(calls, 0);
}

namespace {

// A plain Chase search written from the documented order, for comparison:
// every trial decoded on a copy with bch_trial_decode, duplicates dropped by
// comparing data bytes.  Each distinct candidate with the counters after
// its trial.
struct Found {
  // at holds the running counters right after the trial that first gave this block, which is what
  // a search stopping there must report.
  std::vector<uint8_t> data;
  BchTrialStats at;
};
struct Reference {
  std::vector<Found> found;
  BchTrialStats total;
};

Reference reference_search(const BchCode& code, const std::vector<uint8_t>& cw, uint64_t len,
                           const std::vector<uint64_t>& suspects, bool pairs) {
  Reference ref;
  const uint64_t N = positions_of(code, len);
  std::unique_ptr<BchEncoder> enc = bch_encoder_new(code);
  const GfTables& tables = *gf_tables(code.m);
  // The 2t syndromes of the received word are worked out once; each trial derives its own from
  // them in Sx. If they cannot be had, the result stays empty.
  std::vector<uint32_t> S(2 * code.t);
  if (bch_syndromes(cw.data(), cw.size(), len, code.m, code.t, code.parity_bits, *enc, tables, S.data()) != 0)
    return ref;
  std::vector<uint32_t> Sx(S.size());
  std::vector<uint8_t> block(len);
  auto trial = [&](const uint64_t* tests, int count) {
    bch_trial_syndromes(S.data(), code.t, N, tests, count, tables, Sx.data());
    if (bch_trial_decode(Sx.data(), cw.data(), cw.size(), len, code.m, code.t, code.parity_bits, tests, count,
                         tables, *enc, block.data(), &ref.total) != 1)
      return;
    // The decoder has already counted this trial, so a repeated block shows in the counters though
    // it is not listed again.
    for (const Found& f : ref.found)
      if (f.data == block) return;
    ref.found.push_back({block, ref.total});
  };
  auto suspect = [&](uint64_t q) { return std::find(suspects.begin(), suspects.end(), q) != suspects.end(); };
  if (!pairs) {
    // Suspects go first, in the order given, and the sweep leaves them out, so each position is
    // tried once.
    for (uint64_t j : suspects) trial(&j, 1);
    for (uint64_t j = 0; j < N; ++j)
      if (!suspect(j)) trial(&j, 1);
    return ref;
  }
  for (size_t a = 0; a < suspects.size(); ++a)
    for (size_t b = a + 1; b < suspects.size(); ++b) {
      const uint64_t tests[2] = {suspects[a], suspects[b]};
      trial(tests, 2);
    }
  // Anchors are the suspects, filled up to 128 with the lowest other positions. fill_end is one
  // past the last position looked at, so each position below it is an anchor, either as a suspect
  // or by filling.
  std::vector<uint64_t> anchors(suspects);
  uint64_t fill_end = 0;
  for (uint64_t q = 0; q < N && anchors.size() < 128; ++q) {
    fill_end = q + 1;
    if (!suspect(q)) anchors.push_back(q);
  }
  for (uint64_t a : anchors)
    for (uint64_t q = 0; q < N; ++q) {
      const bool anchor = q < fill_end || suspect(q);
      // A pair with a non-anchor is tried from its one anchor, a pair of two anchors from the
      // lower one. Pairs of suspects come up here again after the pair pass; they raise the
      // counters but add no new candidate.
      if (q != a && (!anchor || q > a)) {
        const uint64_t tests[2] = {a, q};
        trial(tests, 2);
      }
    }
  return ref;
}

struct RunResult {
  // Holds each block offered to the sink in order, whatever the verdict, and not just the kept
  // ones.
  std::vector<std::vector<uint8_t>> found;
  ChaseCounters counters;
  bool accepted = false;
};

// The search with a sink that passes over every candidate except those
// listed in keep (kept) and accept_at (accepted).
RunResult run_search(bool pairs, const BchCode& code, const std::vector<uint8_t>& cw, uint64_t len,
                     const std::vector<uint64_t>& suspects, unsigned workers, int limit, int keep_every,
                     int accept_at, bool decodable = true) {
  RunResult r;
  ChaseRun run;
  run.limit = limit;
  run.workers = workers;
  run.search_decodable = decodable;
  std::vector<uint8_t> block(len);
  // The sink is told just which bits to flip, so the block is rebuilt from the received word for
  // each candidate.
  const ChaseSink sink = [&](const uint64_t* flips, int n) {
    chase_candidate_data(cw.data(), len, flips, n, block.data());
    r.found.push_back(block);
    // Candidates are counted from 1, so accept_at = 0 accepts none. keep_every = 2 keeps the
    // second, fourth and so on, and 0 keeps none.
    const int i = static_cast<int>(r.found.size());
    if (i == accept_at) return ChaseVerdict::accept;
    return keep_every > 0 && i % keep_every == 0 ? ChaseVerdict::keep : ChaseVerdict::pass_over;
  };
  auto search = pairs ? chase2_run : chase1_run;
  EXPECT_GE(search(cw.data(), cw.size(), len, &code, suspects.data(), static_cast<int>(suspects.size()), run, sink,
                   &r.counters, -1, &r.accepted),
            0);
  return r;
}

void expect_counters_at(const ChaseCounters& c, const BchTrialStats& at, const char* what) {
  EXPECT_EQ(c.trials, at.trials) << what;
  EXPECT_EQ(c.split, at.split) << what;
  EXPECT_EQ(c.codewords, at.codewords) << what;
}

struct SearchCase {
  int m, t;
  uint64_t len;
  int errors;
  bool pairs;
  uint64_t seed;
};

}  // namespace

// Every distinct candidate in the documented order, the counters where the
// search stops (limit of kept candidates, acceptance, end), whatever the
// number of threads: against the plain search above.
TEST(ChaseRun, SameCandidatesOrderAndCountersAsThePlainSearchOnAnyThreadCount) {
  // Single searches get t + 1 errors and pair searches t + 2, so the true data is just within
  // reach of each.
  const SearchCase cases[] = {
      {7, 1, 15, 2, false, 1},    {8, 2, 29, 3, false, 2},   {13, 1, 1022, 2, false, 3},
      {14, 2, 1500, 3, false, 4}, {13, 4, 900, 5, false, 5}, {7, 1, 15, 3, true, 6},
      {10, 2, 60, 4, true, 7},    {13, 2, 100, 4, true, 8},
  };
  for (const SearchCase& sc : cases) {
    const BchCode& code = code_mt(sc.m, sc.t);
    Damaged d = damaged(code, sc.len, sc.errors, sc.seed);
    uint64_t sus[CHASE_MAX_SUSPECTS];
    const int ns = suspect_positions(d.cw.data(), d.cw.size(), sc.len, &code, sus, CHASE_MAX_SUSPECTS);
    const std::vector<uint64_t> suspects(sus, sus + ns);
    const Reference ref = reference_search(code, d.cw, sc.len, suspects, sc.pairs);
    SCOPED_TRACE(testing::Message() << "m " << sc.m << " t " << sc.t << " len " << sc.len << " pairs " << sc.pairs);
    // With at least 4 candidates the stopping points below exist: for n = 4 the limit is 2, and
    // twice that is the fourth and last.
    ASSERT_GT(ref.found.size(), 3u);
    const int n = static_cast<int>(ref.found.size());
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
      // Every candidate passed over: the whole order.
      RunResult all = run_search(sc.pairs, code, d.cw, sc.len, suspects, workers, 64, 0, 0);
      ASSERT_EQ(all.found.size(), ref.found.size()) << workers;
      for (int i = 0; i < n; ++i) EXPECT_EQ(all.found[i], ref.found[i].data) << workers << " " << i;
      expect_counters_at(all.counters, ref.total, "whole search");
      EXPECT_EQ(all.counters.count, 0);
      EXPECT_FALSE(all.accepted);
      // Every second candidate kept: stops at the (2·limit)th.
      const int limit = std::min(64, 1 + n / 4);
      RunResult kept = run_search(sc.pairs, code, d.cw, sc.len, suspects, workers, limit, 2, 0);
      ASSERT_EQ(kept.found.size(), static_cast<size_t>(2 * limit));
      // Candidates after the stop must not show in the counters, even if other workers have tried
      // some already.
      expect_counters_at(kept.counters, ref.found[2 * limit - 1].at, "limit");
      EXPECT_EQ(kept.counters.count, limit);
      // Accepted in the middle.
      RunResult acc = run_search(sc.pairs, code, d.cw, sc.len, suspects, workers, 64, 0, n / 2 + 1);
      // accept_at counts from 1 and found from 0: with n = 9 the fifth candidate is accepted, and
      // its counters stand at index 4.
      ASSERT_EQ(acc.found.size(), static_cast<size_t>(n / 2 + 1));
      expect_counters_at(acc.counters, ref.found[n / 2].at, "accept");
      EXPECT_TRUE(acc.accepted);
    }
  }
}

TEST(ChaseRun, GoesOnPastSixtyFourCandidatesThatFailTheCrc) {
  // t = 1 with two errors: nearly every single flip gives some codeword, so
  // the right one comes after far more than 64 others (and the word itself
  // usually decodes to a wrong codeword).
  const BchCode& code = code_mt(13, 1);
  Damaged d = damaged(code, 1022, 2, 11);
  std::vector<uint8_t> block(1022);
  int offered = 0, at = 0;
  const ChaseSink sink = [&](const uint64_t* flips, int n) {
    chase_candidate_data(d.cw.data(), 1022, flips, n, block.data());
    ++offered;
    if (block == d.data) {
      at = offered;
      return ChaseVerdict::accept;
    }
    // A candidate passed over does not use up the limit, which is what lets the search go on
    // beyond 64.
    return ChaseVerdict::pass_over;
  };
  ChaseRun run;
  // Without this, a word that the decoder takes for a codeword would not be searched at all.
  run.search_decodable = true;
  ChaseCounters c;
  bool accepted = false;
  chase1_run(d.cw.data(), d.cw.size(), 1022, &code, nullptr, 0, run, sink, &c, -1, &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_GT(at, 64);
  // The right codeword is reached by flipping either error; the lower one first.
  EXPECT_EQ(static_cast<uint64_t>(c.trials), std::min(d.errors[0], d.errors[1]) + 1);
}

TEST(ChaseRun, SearchesAWordThatDecodesToAWrongCodeword) {
  // t + 1 errors that the decoder takes for a different codeword within t.
  const BchCode& code = code_mt(10, 2);
  // Looks for a seed whose word decodes. The true codeword is 3 flips away and t is 2, so whatever
  // the decoder returns is a wrong one. The bound keeps the loop from running on for good, and the
  // first such seed is enough.
  for (uint64_t seed = 20;; ++seed) {
    ASSERT_LT(seed, 400u);
    Damaged d = damaged(code, 100, 3, seed);
    std::vector<uint8_t> dec(100);
    if (bch_decode_codeword(d.cw.data(), d.cw.size(), 100, code, dec.data(), nullptr) != 0) continue;
    RunResult plain = run_search(false, code, d.cw, 100, {}, 1, 64, 1, 0, false);
    EXPECT_TRUE(plain.found.empty());  // a word that decodes needs no search by default
    EXPECT_EQ(plain.counters.trials, 0);
    for (unsigned workers : {1u, 4u}) {
      RunResult r = run_search(false, code, d.cw, 100, {}, workers, 64, 0, 0, true);
      // Both codewords are offered: the true one, reached by flipping one of its errors, and the
      // one the decoder chose.
      EXPECT_TRUE(std::find(r.found.begin(), r.found.end(), d.data) != r.found.end());
      EXPECT_TRUE(std::find(r.found.begin(), r.found.end(), dec) != r.found.end());  // the wrong one, once
      for (size_t i = 0; i < r.found.size(); ++i)
        for (size_t j = i + 1; j < r.found.size(); ++j) EXPECT_NE(r.found[i], r.found[j]);
      EXPECT_EQ(static_cast<uint64_t>(r.counters.trials), positions_of(code, 100));
    }
    break;
  }
}

TEST(CrossBlock, RunOnThreadsAccountsLikeTheSearchOnOne) {
  // Combinations pass the CRC-16 by a fixed pattern; one of them verifies
  // (or none).  The order of outcomes must be that of cross_block_search.
  auto lists = lists_of({7, 0, 9, 30, 30});
  uint64_t order[5] = {0, 1, 2, 3, 4};
  // Depends on nothing but its arguments, so it gives the same answer on any thread and in any
  // order. About one combination in six passes.
  auto passes = [](uint64_t A, int a, uint64_t B, int b) { return (A * 7 + B * 3 + a * 5 + b) % 6 == 0; };
  // The lists give 1923 combinations, of which some 320 pass. With no winner the limit of 256
  // therefore ends the search, and number 255 is the last winner it can still reach.
  for (int winner : {-1, 0, 37, 150, 255}) {
    int passing = 0;
    std::map<std::tuple<uint64_t, int, uint64_t, int>, int> index;  // passing combination -> its number
    auto verifies = [&](uint64_t A, int a, uint64_t B, int b) {
      auto it = index.find({A, a, B, b});
      return it != index.end() && it->second == winner;
    };
    std::vector<CrossBlockOutcome> want;
    auto r1 = cross_block_search(order, 5, pointers(lists), [&](uint64_t A, int a, uint64_t B, int b) {
      CrossBlockOutcome o = CrossBlockOutcome::crc_reject;
      if (passes(A, a, B, b)) {
        // The number must be stored before verifies is asked, which looks it up in the same map.
        // This run on one thread fills the map; the threaded runs below just read it.
        index[{A, a, B, b}] = passing++;
        o = verifies(A, a, B, b) ? CrossBlockOutcome::success : CrossBlockOutcome::reject;
      }
      want.push_back(o);
      return o;
    }, -1);
    EXPECT_EQ(r1, winner < 0 ? CrossBlockResult::exhausted : CrossBlockResult::success);
    for (unsigned workers : {1u, 3u, 8u}) {
      std::vector<CrossBlockOutcome> got;
      // Verification may run on several threads at once, so its calls are counted atomically. got
      // has no such guard: the outcomes have to be accounted one at a time, in search order.
      std::atomic<int> verified{0};
      CrossBlockSteps steps;
      steps.passes = passes;
      steps.verify = [&](uint64_t A, int a, uint64_t B, int b) {
        ++verified;
        return verifies(A, a, B, b);
      };
      steps.account = [&](CrossBlockOutcome o) { got.push_back(o); };
      EXPECT_EQ(cross_block_run(order, 5, pointers(lists), steps, -1, workers), r1) << winner << " " << workers;
      // For winner 37 the search on one thread passes 38 combinations to verification, so 8
      // workers may verify up to 45, though the outcomes accounted are the same.
      EXPECT_EQ(got, want) << winner << " " << workers;
      // Beyond the winner at most one batch more is unpacked.
      EXPECT_LE(verified.load(), passing + static_cast<int>(workers) - 1);
    }
  }
}
