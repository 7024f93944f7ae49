// Trials replace one or two codewords' data in a payload that may be
// hundreds of MiB.  The CRC-16 is affine in the message, so the CRC-16 of a
// trial follows from that of the working payload and, per replaced block,
// the CRC-16 of the difference moved to the end of the payload:
//   crc16(W with [o, o+l) replaced by B)
//     = crc16(W) ^ crc16_zeros(crc16_update(0, W[o..o+l)) ^ crc16_update(0, B), len - o - l)
// Only a trial whose CRC-16 matches is assembled, unpacked and hashed.
//
// The Chase searches name each candidate by the few bits where it differs
// from the received codeword, so its CRC-16 costs one table entry per bit
// (crc_flips.h): a search checks every candidate as it finds it, goes on
// through the many that fail (at small t nearly every flip decodes to some
// codeword), and stops at the first that verifies.
#include "repair/recover.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "bch/gpu.h"
#include "common/clock.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "repair/chase.h"
#include "repair/crc_flips.h"
#include "repair/rs.h"

namespace ozarn {

namespace {

void set_stage(RepairStats& st, const char* stage) {
  std::strncpy(st.stage, stage, sizeof st.stage - 1);
  st.stage[sizeof st.stage - 1] = 0;
}

int32_t clamp32(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Bits that differ between a and b, eight bytes at a time.
uint64_t differing_bits(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t bits = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    bits += static_cast<uint64_t>(std::popcount(x ^ y));
  }
  for (; i < n; ++i) bits += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return bits;
}

// Counters stop at the largest value instead of wrapping (many threads can
// run billions of trials within a long budget).
void bump(int32_t& counter, int64_t by = 1) {
  const int64_t v = static_cast<int64_t>(counter) + by;
  counter = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

struct Block {
  uint64_t data_offset = 0;
  uint64_t data_len = 0;
  uint64_t codeword_offset = 0;
  uint64_t codeword_len = 0;
  bool decoded = false;
  CandidateList candidates;
  std::vector<uint16_t> deltas;  // CRC-16 difference of each list block against the working payload
  bool have_region_crc = false;
  uint16_t region_crc = 0;       // crc16_update(0, working payload's bytes of this codeword)
};

enum class Mode { failed_only, all_codewords };

constexpr uint64_t L0_RANGE = 4 << 20;  // payload bytes of the codewords one worker decodes at L0

enum class Trial { crc_reject, reject, success };

class Engine {
 public:
  Engine(const uint8_t* blob, uint64_t blob_len, int level, const uint8_t* digest, uint64_t payload_len, uint16_t crc,
         const BchCode& code, uint64_t expected, RepairStats& st, double t0, double deadline, uint64_t size_limit)
      : blob_(blob), blob_len_(blob_len), level_(level), digest_(digest), payload_len_(payload_len), crc_(crc),
        code_(code), expected_(expected), st_(st), t0_(t0), deadline_(deadline), size_limit_(size_limit) {}

  int run(int max_level, std::vector<uint8_t>& out);

 private:
  bool deadline_passed() const { return monotonic_seconds() > deadline_; }
  uint16_t region_crc(Block& b);
  uint16_t block_delta(Block& b, const uint8_t* data);
  bool add_to_list(Block& b, const uint8_t* data, uint16_t delta);
  void clear_list(Block& b);
  Trial trial(uint64_t A, const uint8_t* a, uint16_t da, uint64_t B, const uint8_t* b, uint16_t db);
  bool verify(uint64_t A, const uint8_t* a, uint64_t B, const uint8_t* b);
  bool unpacks(uint64_t A, const uint8_t* a, uint64_t B, const uint8_t* b, std::vector<uint8_t>& payload,
               std::vector<uint8_t>& data) const;
  CrossBlockResult cross_block();
  bool search(int lvl, uint64_t bi, bool& accepted);
  int succeed(int lvl, double level_start, std::vector<uint8_t>& out);
  int final_verdict();
  bool gpu_scan(uint64_t bi, bool& accepted);
  bool try_candidates(uint64_t bi, const std::vector<uint8_t>& buf, int count);
  int chase_level(int lvl, std::vector<uint8_t>& out, bool& done);

  const uint8_t* blob_;
  uint64_t blob_len_;
  int level_;
  const uint8_t* digest_;
  uint64_t payload_len_;
  uint16_t crc_;
  const BchCode& code_;
  uint64_t expected_;
  RepairStats& st_;
  double t0_, deadline_;
  uint64_t size_limit_;

  std::vector<Block> table_;
  std::vector<uint64_t> order_;
  Mode mode_ = Mode::failed_only;
  std::vector<uint8_t> work_;
  uint16_t work_crc_ = 0;
  std::vector<uint8_t> recovered_;
  std::vector<uint8_t> data_;  // unpacked bytes of the trial that verified
  uint64_t list_total_ = 0;
  bool lists_for_l3_ = false;  // failed Chase candidates join the lists (L3 will combine them)
};

uint16_t Engine::region_crc(Block& b) {
  if (!b.have_region_crc) {
    b.region_crc = crc16_update(0, work_.data() + b.data_offset, b.data_len);
    b.have_region_crc = true;
  }
  return b.region_crc;
}

uint16_t Engine::block_delta(Block& b, const uint8_t* data) {
  uint16_t diff = static_cast<uint16_t>(region_crc(b) ^ crc16_update(0, data, b.data_len));
  return crc16_zeros(diff, payload_len_ - b.data_offset - b.data_len);
}

bool Engine::add_to_list(Block& b, const uint8_t* data, uint16_t delta) {
  if (!candidate_list_add(b.candidates, b.data_len, data, list_total_)) return false;
  try {
    b.deltas.push_back(delta);
  } catch (const std::bad_alloc&) {
    // Keep the two arrays in step: drop the block again.
    b.candidates.data.resize(b.candidates.data.size() - b.data_len);
    --b.candidates.count;
    list_total_ -= b.data_len;
    return false;
  }
  return true;
}

void Engine::clear_list(Block& b) {
  candidate_list_clear(b.candidates, list_total_);
  std::vector<uint16_t>().swap(b.deltas);
}

// One candidate payload: the working payload with codeword A's data (and,
// when B is not table_.size(), codeword B's) replaced.
Trial Engine::trial(uint64_t A, const uint8_t* a, uint16_t da, uint64_t B, const uint8_t* b, uint16_t db) {
  bump(st_.candidates);
  uint16_t c = static_cast<uint16_t>(work_crc_ ^ da ^ (B < table_.size() ? db : 0));
  if (c != crc_) {
    bump(st_.crc_rejects);
    return Trial::crc_reject;
  }
  return verify(A, a, B, b) ? Trial::success : Trial::reject;
}

// Unpacks a candidate that passed the CRC-16 and compares its SHA-256.
bool Engine::verify(uint64_t A, const uint8_t* a, uint64_t B, const uint8_t* b) {
  std::vector<uint8_t> payload, data;
  if (!unpacks(A, a, B, b, payload, data)) {
    bump(st_.sha_rejects);
    return false;
  }
  recovered_ = std::move(payload);
  data_ = std::move(data);
  return true;
}

// The payload with the candidates in place, and its unpacked bytes when
// they verify.  Reads the engine's state only: safe on several threads.
bool Engine::unpacks(uint64_t A, const uint8_t* a, uint64_t B, const uint8_t* b, std::vector<uint8_t>& payload,
                     std::vector<uint8_t>& data) const {
  payload = work_;
  const Block& ba = table_[A];
  if (ba.data_len) std::memcpy(payload.data() + ba.data_offset, a, ba.data_len);
  if (B < table_.size() && b) {
    const Block& bb = table_[B];
    if (bb.data_len) std::memcpy(payload.data() + bb.data_offset, b, bb.data_len);
  }
  return unpack_payload(payload.data(), payload_len_, level_, digest_, data, size_limit_);
}

int Engine::succeed(int lvl, double level_start, std::vector<uint8_t>& out) {
  double now = monotonic_seconds();
  st_.level = lvl;
  set_stage(st_, STAGE_OK);
  st_.level_seconds[lvl] = now - level_start;
  st_.total_seconds = now - t0_;
  out = std::move(data_);
  // Corrected bits: the re-encoded payload against the blob, parity included.
  try {
    std::vector<uint8_t> enc(expected_ ? expected_ : 1);
    uint64_t got = protect_payload(recovered_.data(), payload_len_, code_, enc.data());
    if (got == expected_) {
      st_.bch_corrected = clamp32(differing_bits(enc.data(), blob_, got < blob_len_ ? got : blob_len_));
    }
  } catch (const std::bad_alloc&) {
    // bch_corrected stays -1
  }
  for (auto& b : table_) clear_list(b);
  return 0;
}

int Engine::final_verdict() {
  if (st_.partial && deadline_passed())
    set_stage(st_, STAGE_BUDGET);
  else if (st_.candidates == 0)
    set_stage(st_, STAGE_NOCAND);
  else if (st_.candidates == st_.crc_rejects)
    set_stage(st_, STAGE_CRC);
  else
    set_stage(st_, STAGE_SHA);
  st_.total_seconds = monotonic_seconds() - t0_;
  for (auto& b : table_) clear_list(b);
  return -1;
}

// The L1 scan on the GPU when a backend takes it: its counters join L1 and
// its candidates are tried in order.  false when it was not handled.
bool Engine::gpu_scan(uint64_t bi, bool& accepted) {
  if (!gpu_chase1_ready() || deadline_passed()) return false;
  Block& b = table_[bi];
  const uint8_t* cw = blob_ + b.codeword_offset;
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
  accepted = try_candidates(bi, buf, r);
  return true;
}

// Tries each candidate in place of codeword bi; those that fail join its list.
bool Engine::try_candidates(uint64_t bi, const std::vector<uint8_t>& buf, int count) {
  Block& b = table_[bi];
  for (int i = 0; i < count; ++i) {
    const uint8_t* blk = buf.data() + static_cast<uint64_t>(i) * b.data_len;
    uint16_t d = block_delta(b, blk);
    if (trial(bi, blk, d, table_.size(), nullptr, 0) == Trial::success) return true;
    add_to_list(b, blk, d);
  }
  return false;
}

// The CPU Chase search of level lvl on codeword bi, each candidate tried as
// the search finds it: its CRC-16 follows from the flipped bits (a few
// table entries), so one that fails it costs nothing more and does not
// count toward the search's limit; one that passes is unpacked at once, and
// the first that verifies ends the search.  The outcome is that of trying
// the candidates in the search's order after it.  false when the search
// could not run.
bool Engine::search(int lvl, uint64_t bi, bool& accepted) {
  Block& b = table_[bi];
  const uint8_t* cw = blob_ + b.codeword_offset;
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
    if (crc_ok && verify(bi, blk.data(), table_.size(), nullptr)) return ChaseVerdict::accept;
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

// L1 and L2 over the search order.  0 recovered, -1 after the final verdict
// (done set in both cases); otherwise the level ran to its end.
int Engine::chase_level(int lvl, std::vector<uint8_t>& out, bool& done) {
  const double start = monotonic_seconds();
  done = true;
  for (uint64_t bi : order_) {
    Block& b = table_[bi];
    int before = 0, after = 0;
    if (lvl == 1) {
      // List-decoder blocks join the list first and are tried after the Chase-1 candidates.
      before = b.candidates.count;
      try {
        std::vector<uint8_t> cands(BCH_MAX_CANDIDATES * (b.data_len ? b.data_len : 1));
        int nc = bch_codeword_candidates(blob_ + b.codeword_offset, b.codeword_len, b.data_len, code_, cands.data(),
                                         BCH_MAX_CANDIDATES);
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
    if (!(lvl == 1 && gpu_scan(bi, accepted))) search(lvl, bi, accepted);
    if (accepted) return succeed(lvl, start, out);
    for (int i = before; i < after; ++i)
      if (trial(bi, b.candidates.block(i), b.deltas[static_cast<size_t>(i)], table_.size(), nullptr, 0) ==
          Trial::success)
        return succeed(lvl, start, out);

    if (mode_ == Mode::all_codewords) clear_list(b);
    if (deadline_passed()) {
      st_.partial = 1;
      st_.level_seconds[lvl] = monotonic_seconds() - start;
      return final_verdict();
    }
  }
  st_.level_seconds[lvl] = monotonic_seconds() - start;
  done = false;
  return -1;
}

// L3: pairs of list blocks of two failed codewords.  Their CRC-16 follows
// from the blocks' deltas; those that pass are unpacked on all workers.
CrossBlockResult Engine::cross_block() {
  std::vector<const CandidateList*> lists(table_.size());
  for (size_t i = 0; i < table_.size(); ++i) lists[i] = &table_[i].candidates;
  auto delta = [&](uint64_t X, int x) { return table_[X].deltas[static_cast<size_t>(x)]; };
  std::mutex mu;
  CrossBlockSteps steps;
  steps.passes = [&](uint64_t A, int a, uint64_t B, int b) {
    return static_cast<uint16_t>(work_crc_ ^ delta(A, a) ^ delta(B, b)) == crc_;
  };
  steps.verify = [&](uint64_t A, int a, uint64_t B, int b) {
    std::vector<uint8_t> payload, data;
    if (!unpacks(A, table_[A].candidates.block(a), B, table_[B].candidates.block(b), payload, data)) return false;
    std::lock_guard<std::mutex> lock(mu);
    recovered_ = std::move(payload);
    data_ = std::move(data);
    return true;
  };
  steps.account = [&](CrossBlockOutcome o) {
    bump(st_.candidates);
    if (o == CrossBlockOutcome::crc_reject) bump(st_.crc_rejects);
    if (o == CrossBlockOutcome::reject) bump(st_.sha_rejects);
  };
  return cross_block_run(order_.data(), order_.size(), lists, steps, deadline_, worker_count());
}

int Engine::run(int max_level, std::vector<uint8_t>& out) {
  const uint64_t k = bch_data_bytes(code_);
  const uint64_t blocks = payload_len_ == 0 ? 1 : payload_len_ / k + (payload_len_ % k ? 1 : 0);
  st_.blocks = clamp32(blocks);
  try {
    table_.resize(blocks);
    order_.reserve(blocks);
  } catch (const std::bad_alloc&) {
    table_.clear();
    return -1;  // stage stays "sha"
  }
  work_.resize(payload_len_ ? payload_len_ : 1);

  // L0: every codeword on its own, ranges of codewords on all workers.  A
  // codeword that fails keeps its received data bytes in the working payload.
  uint64_t c = 0, d = 0, corrected_sum = 0, failed = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    Block& b = table_[i];
    b.data_len = payload_len_ - d < k ? payload_len_ - d : k;
    b.data_offset = d;
    b.codeword_offset = c;
    b.codeword_len = bch_codeword_size(b.data_len, code_);
    d += b.data_len;
    c += b.codeword_len;
  }
  std::vector<int> corrected(blocks, 0);
  const uint64_t per_range = std::max<uint64_t>(1, L0_RANGE / (k ? k : 1));
  parallel_for(static_cast<size_t>((blocks + per_range - 1) / per_range), [&](size_t r) {
    for (uint64_t i = r * per_range; i < blocks && i < (r + 1) * per_range; ++i) {
      Block& b = table_[i];
      if (b.codeword_offset + b.codeword_len > expected_) continue;
      uint8_t* dst = work_.data() + b.data_offset;
      b.decoded = bch_decode_codeword(blob_ + b.codeword_offset, b.codeword_len, b.data_len, code_, dst,
                                      &corrected[i]) == 0;
      if (!b.decoded && b.data_len) std::memcpy(dst, blob_ + b.codeword_offset, b.data_len);
    }
  });
  for (uint64_t i = 0; i < blocks; ++i) {
    if (table_[i].decoded) corrected_sum += static_cast<uint64_t>(corrected[i]);
    else ++failed;
  }
  st_.failed_blocks = clamp32(failed);
  work_crc_ = crc16(work_.data(), payload_len_);

  double t = monotonic_seconds();
  if (failed > 0) {
    mode_ = Mode::failed_only;
    for (uint64_t i = 0; i < blocks; ++i)
      if (!table_[i].decoded) order_.push_back(i);
    st_.level_seconds[0] = monotonic_seconds() - t;
  } else {
    mode_ = Mode::all_codewords;
    for (uint64_t i = 0; i < blocks; ++i) order_.push_back(i);
    bump(st_.candidates);
    if (work_crc_ != crc_) {
      bump(st_.crc_rejects);
    } else {
      std::vector<uint8_t> data;
      if (unpack_payload(work_.data(), payload_len_, level_, digest_, data, size_limit_)) {
        st_.level = 0;
        st_.bch_corrected = clamp32(corrected_sum);
        set_stage(st_, STAGE_OK);
        double now = monotonic_seconds();
        st_.level_seconds[0] = now - t;
        st_.total_seconds = now - t0_;
        out = std::move(data);
        return 0;
      }
      bump(st_.sha_rejects);
    }
    st_.level_seconds[0] = monotonic_seconds() - t;
  }

  if (max_level <= 0) return final_verdict();
  lists_for_l3_ = mode_ == Mode::failed_only && failed > 1 && max_level >= 3;
  bool done = false;
  for (int lvl = 1; lvl <= 2; ++lvl) {
    int r = chase_level(lvl, out, done);
    if (done) return r;
    if (max_level == lvl) return final_verdict();
  }

  const double start = monotonic_seconds();
  if (mode_ == Mode::failed_only && failed > 1) {
    CrossBlockResult res = cross_block();
    if (res == CrossBlockResult::success) return succeed(3, start, out);
    if (res == CrossBlockResult::deadline) st_.partial = 1;
  }
  st_.level_seconds[3] = monotonic_seconds() - start;
  return final_verdict();
}

}  // namespace

int recover_entry(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id, int rs_level,
                  const uint8_t* digest, uint64_t payload_len, uint16_t crc, int max_level, double time_budget,
                  std::vector<uint8_t>* out_data, RepairStats* stats, uint64_t size_limit) {
  if (!stats) return -1;
  RepairStats& st = *stats;
  st = RepairStats{};
  if (out_data) out_data->clear();
  if (!blob || !digest || !out_data || rs_level < 0 || rs_level > RS_MAX_LEVEL) return -1;
  if (time_budget <= 0) time_budget = REPAIR_DEFAULT_BUDGET;
  const double t0 = monotonic_seconds();
  const double deadline = t0 + time_budget;
  if (max_level > REPAIR_MAX_LEVEL) max_level = REPAIR_MAX_LEVEL;

  auto fail = [&](const char* stage) {
    set_stage(st, stage);
    st.total_seconds = monotonic_seconds() - t0;
    return -1;
  };

  const BchCode* code = nullptr;
  uint64_t expected = payload_len;
  if (has_bch) {
    code = bch_code_by_id(code_id);
    if (!code) return -1;
    expected = bch_protected_size(payload_len, *code);
    if (expected == 0) return fail(STAGE_LEN);  // does not fit in 64 bits
  }

  // Outer Reed–Solomon layer: from here on the decoded bytes stand for the blob.
  std::vector<uint8_t> inner;
  if (rs_level > 0) {
    const int p = rs_parity_for_level(rs_level);
    if (expected > 0 && rs_protected_size(expected, p) == 0) return fail(STAGE_LEN);
    if (blob_len != rs_protected_size(expected, p)) return fail(STAGE_LEN);
    inner.resize(expected ? expected : 1);
    int corrected = 0;
    if (rs_decode_blob(blob, blob_len, expected, p, inner.data(), &corrected) != 0) return fail(STAGE_RS);
    st.rs_corrected = corrected;
    blob = inner.data();
    blob_len = expected;
  } else if (blob_len != expected) {
    return fail(STAGE_LEN);
  }

  if (!has_bch) {
    double t = monotonic_seconds();
    ++st.candidates;
    if (crc16(blob, payload_len) != crc) {
      ++st.crc_rejects;
      st.level_seconds[0] = monotonic_seconds() - t;
      return fail(STAGE_CRC);
    }
    std::vector<uint8_t> data;
    bool ok = unpack_payload(blob, payload_len, level, digest, data, size_limit);
    st.level_seconds[0] = monotonic_seconds() - t;
    if (!ok) {
      ++st.sha_rejects;
      return fail(STAGE_SHA);
    }
    st.level = 0;
    st.bch_corrected = 0;
    set_stage(st, STAGE_OK);
    st.total_seconds = monotonic_seconds() - t0;
    *out_data = std::move(data);
    return 0;
  }

  Engine engine(blob, blob_len, level, digest, payload_len, crc, *code, expected, st, t0, deadline, size_limit);
  return engine.run(max_level, *out_data);
}

}  // namespace ozarn
