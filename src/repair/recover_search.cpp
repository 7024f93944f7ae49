#include "repair/recover_engine.h"

namespace ozarn::recover_engine {

// The L1 scan on the GPU when a backend takes it: its counters join L1 and
// its candidates are tried in order.  false when it was not handled.
bool Engine::gpu_scan(Block& b, const uint8_t* cw, bool& accepted) {
  if (!gpu_chase1_ready() || deadline_passed()) return false;
  uint64_t positions[CHASE_MAX_SUSPECTS];
  int npos = suspect_positions(cw, b.codeword_len, b.data_len, &code_, positions, CHASE_MAX_SUSPECTS);
  std::vector<uint8_t> buf;
  try {
    buf.resize(CHASE_MAX_CANDIDATES * (b.data_len ? b.data_len : 1));
  } catch (const std::bad_alloc&) {
    return false;
  }
  int32_t tr = 0, sp = 0, cwn = 0;
  int r = gpu_chase1_scan(cw, b.codeword_len, b.data_len, code_, buf.data(), CHASE_MAX_CANDIDATES, positions, npos,
                          &tr, &sp, &cwn);
  if (r < 0) return false;
  bump(st_.trials[1], tr);
  bump(st_.split[1], sp);
  bump(st_.codewords[1], cwn);
  st_.gpu_used = 1;
  accepted = try_candidates(b, buf, r);
  return true;
}

// Tries each candidate in place of codeword b; those that fail join its list.
bool Engine::try_candidates(Block& b, const std::vector<uint8_t>& buf, int count) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* blk = buf.data() + static_cast<uint64_t>(i) * b.data_len;
    uint16_t d = block_delta(b, blk);
    if (trial(b, blk, d, nullptr, nullptr, 0) == Trial::success) return true;
    add_to_list(b, blk, d);
  }
  return false;
}

// The CPU Chase search of level lvl on codeword b (received as cw), each
// candidate tried as the search finds it: its CRC-16 follows from the
// flipped bits (a few table entries), so one that fails it costs nothing
// more and does not count toward the search's limit; one that passes is
// unpacked at once, and the first that verifies ends the search.  The
// outcome is that of trying the candidates in the search's order after it.
// false when the search could not run.
bool Engine::search(int lvl, Block& b, const uint8_t* cw, bool& accepted) {
  uint64_t positions[CHASE_MAX_SUSPECTS];
  const int npos = suspect_positions(cw, b.codeword_len, b.data_len, &code_, positions, CHASE_MAX_SUSPECTS);
  std::vector<uint16_t> changes;
  std::vector<uint8_t> blk;
  try {
    blk.resize(b.data_len ? b.data_len : 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!crc16_bit_changes(payload_len_, b.data_offset, b.data_len, changes)) return false;
  // The candidates differ from the received word; the working payload holds
  // its data bytes, or the standard decoding when the codeword decoded.
  const uint16_t received = b.decoded ? block_delta(b, cw) : 0;
  const ChaseSink sink = [&](const uint64_t* flips, int n) {
    uint16_t d = received;
    for (int i = 0; i < n && flips[i] < 8 * b.data_len; ++i) d ^= changes[flips[i]];
    bump(st_.candidates);
    const bool crc_ok = static_cast<uint16_t>(work_crc_ ^ d) == crc_;
    if (!crc_ok) bump(st_.crc_rejects);
    if (!crc_ok && !(lists_for_l3_ && b.candidates.count < CANDIDATE_LIST_MAX_BLOCKS)) return ChaseVerdict::pass_over;
    chase_candidate_data(cw, b.data_len, flips, n, blk.data());
    const Replacement rep{b.index, blk.data()};
    if (crc_ok && verify(&rep, 1)) return ChaseVerdict::accept;
    add_to_list(b, blk.data(), d);
    return crc_ok ? ChaseVerdict::keep : ChaseVerdict::pass_over;
  };
  ChaseRun run;
  run.search_decodable = mode_ == Mode::all_codewords;
  run.workers = worker_count();
  ChaseCounters cc;
  auto search = lvl == 1 ? chase1_run : chase2_run;
  search(cw, b.codeword_len, b.data_len, &code_, positions, npos, run, sink, &cc, deadline_, &accepted);
  bump(st_.trials[lvl], cc.trials);
  bump(st_.split[lvl], cc.split);
  bump(st_.codewords[lvl], cc.codewords);
  if (cc.budget_hit) st_.partial = 1;
  return true;
}

// One codeword of L1 or L2: 0 recovered, -1 after the final verdict, 1 to go
// on with the next.
int Engine::chase_block(int lvl, Block& b, std::vector<uint8_t>& cw, double start) {
  // A codeword that cannot be read has no candidates.
  const bool have = read_codeword(b, cw);
  int before = 0, after = 0;
  if (lvl == 1 && have) {
    // List-decoder blocks join the list first and are tried after the Chase-1 candidates.
    before = b.candidates.count;
    try {
      std::vector<uint8_t> cands(BCH_MAX_CANDIDATES * (b.data_len ? b.data_len : 1));
      int nc = bch_codeword_candidates(cw.data(), b.codeword_len, b.data_len, code_, cands.data(), BCH_MAX_CANDIDATES);
      for (int i = 0; i < nc && b.candidates.count < REPAIR_LIST_DECODER_FILL; ++i) {
        const uint8_t* blk = cands.data() + static_cast<uint64_t>(i) * b.data_len;
        add_to_list(b, blk, block_delta(b, blk));
      }
    } catch (const std::bad_alloc&) {
    }
    after = b.candidates.count;
  }
  bool accepted = false;
  // Without storage for the search the codeword has no Chase candidates.
  if (have && !(lvl == 1 && gpu_scan(b, cw.data(), accepted))) search(lvl, b, cw.data(), accepted);
  if (accepted) return succeed(lvl, start);
  for (int i = before; i < after; ++i)
    if (trial(b, b.candidates.block(i), b.deltas[static_cast<size_t>(i)], nullptr, nullptr, 0) == Trial::success)
      return succeed(lvl, start);

  if (mode_ == Mode::all_codewords) clear_list(b);
  if (deadline_passed()) {
    st_.partial = 1;
    st_.level_seconds[lvl] = monotonic_seconds() - start;
    return final_verdict();
  }
  return 1;
}

// L1 and L2 over the search order: the failed codewords, or every codeword
// when all decoded.  0 recovered, -1 after the final verdict (done set in
// both cases); otherwise the level ran to its end.
int Engine::chase_level(int lvl, bool& done) {
  const double start = monotonic_seconds();
  done = true;
  std::vector<uint8_t> cw;
  if (mode_ == Mode::failed_only) {
    for (Block& b : table_)
      if (int r = chase_block(lvl, b, cw, start); r != 1) return r;
  } else {
    for (uint64_t i = 0; i < blocks_; ++i) {
      Block b = make_block(i);
      b.decoded = true;
      if (int r = chase_block(lvl, b, cw, start); r != 1) return r;
    }
  }
  st_.level_seconds[lvl] = monotonic_seconds() - start;
  done = false;
  return -1;
}

// L3: pairs of list blocks of two failed codewords.  Their CRC-16 follows
// from the blocks' deltas; those that pass are unpacked on all workers
// into nothing, and the one that wins first in the search's order is
// unpacked once more into the output.
CrossBlockResult Engine::cross_block() {
  // The search runs over positions in the table (the failed codewords in
  // ascending order), so that nothing is kept per codeword of the payload.
  const size_t n = table_.size();
  std::vector<uint64_t> order(n);
  std::vector<const CandidateList*> lists(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = i;
    lists[i] = &table_[i].candidates;
  }
  auto delta = [&](uint64_t X, int x) { return table_[X].deltas[static_cast<size_t>(x)]; };
  auto replacements = [&](uint64_t A, int a, uint64_t B, int b, Replacement* reps) {
    reps[0] = {table_[A].index, table_[A].candidates.block(a)};
    reps[1] = {table_[B].index, table_[B].candidates.block(b)};
  };
  std::mutex mu;
  bool won = false;
  uint64_t won_A = 0, won_B = 0;
  int won_a = 0, won_b = 0;
  CrossBlockSteps steps;
  steps.passes = [&](uint64_t A, int a, uint64_t B, int b) {
    return static_cast<uint16_t>(work_crc_ ^ delta(A, a) ^ delta(B, b)) == crc_;
  };
  steps.verify = [&](uint64_t A, int a, uint64_t B, int b) {
    Replacement reps[2];
    replacements(A, a, B, b, reps);
    PayloadView payload = working(reps, 2);
    const EntryBlobInfo info = payload_info(entry_);
    NullSink none;
    const StreamDecodeStatus r = decode_entry_standard(payload, info, none, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    if (r == StreamDecodeStatus::read_failed) out_.read_failed = true;
    if (r != StreamDecodeStatus::ok) return false;
    // Several may verify at once: the first in the search's order wins.
    if (!won || std::tie(A, B, a, b) < std::tie(won_A, won_B, won_a, won_b)) {
      won = true;
      won_A = A, won_B = B, won_a = a, won_b = b;
    }
    return true;
  };
  steps.account = [&](CrossBlockOutcome o) {
    bump(st_.candidates);
    if (o == CrossBlockOutcome::crc_reject) bump(st_.crc_rejects);
    if (o == CrossBlockOutcome::reject) bump(st_.sha_rejects);
  };
  const CrossBlockResult res = cross_block_run(order.data(), order.size(), lists, steps, deadline_, worker_count());
  if (res == CrossBlockResult::success && won) {
    Replacement reps[2];
    replacements(won_A, won_a, won_B, won_b, reps);
    PayloadView payload = working(reps, 2);
    uint64_t size = 0;
    const StreamDecodeStatus r = unpack_to_output(payload, entry_, out_, &size);
    if (r != StreamDecodeStatus::ok && !out_.write_failed) {
      out_.write_failed = true;  // it verified a moment ago: the blob changed under us
      out_.write_errno = EIO;
    }
    out_.size = size;
    keep_winner(reps, 2);
  }
  return res;
}

}  // namespace ozarn::recover_engine
