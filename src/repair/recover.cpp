// Trials replace one or two codewords' data in a payload that may be
// hundreds of MiB.  The CRC-16 is affine in the message, so the CRC-16 of a
// trial follows from that of the working payload and, per replaced block,
// the CRC-16 of the difference moved to the end of the payload:
//   crc16(W with [o, o+l) replaced by B)
//     = crc16(W) ^ crc16_zeros(crc16_update(0, W[o..o+l)) ^ crc16_update(0, B), len - o - l)
// Only a trial whose CRC-16 matches is unpacked and hashed.
//
// Nothing of the size of the payload is held: the blob stays where it is
// (the archive) and is read again codeword by codeword.  The working
// payload is the received data with the corrections of the standard
// decoding, kept as byte patches, so a trial streams from the blob through
// the decompressor and SHA-256 into the output, and only the codewords
// being searched and their candidates are in memory.
//
// The Chase searches name each candidate by the few bits where it differs
// from the received codeword, so its CRC-16 costs one table entry per bit
// (crc_flips.h): a search checks every candidate as it finds it, goes on
// through the many that fail (at small t nearly every flip decodes to some
// codeword), and stops at the first that verifies.
#include "repair/recover.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "bch/gpu.h"
#include "common/clock.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "repair/chase.h"
#include "repair/crc_flips.h"
#include "repair/members.h"
#include "repair/rs.h"
#include "repair/rs_stream.h"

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

constexpr uint64_t NONE = UINT64_MAX;

// A source read out of order, handed out in order (the payload of an entry
// without BCH is its blob).
class InOrder final : public ByteSource {
 public:
  explicit InOrder(ByteSource& src) : src_(src) {}
  int64_t read(uint8_t* buf, size_t n) override {
    const int64_t got = src_.read_at(pos_, buf, n);
    if (got > 0) pos_ += static_cast<uint64_t>(got);
    return got;
  }
  int rewind() override {
    pos_ = 0;
    return 0;
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override { return src_.read_at(offset, buf, n); }

 private:
  ByteSource& src_;
  uint64_t pos_ = 0;
};

// Checks a payload against the entry's CRC-16 and SHA-256 while its file's
// bytes go to the output, restarted first.  When writing fails the payload
// is checked again into nothing, so that the verdict and the size are
// known all the same; the output takes no more writes after that.
// The decoding of an entry's payload alone (no BCH, silent).
EntryBlobInfo payload_info(const RecoverEntry& e) {
  EntryBlobInfo info = e;
  info.has_bch = false;
  info.blob_size = e.payload_size;
  info.standard_only = true;
  return info;
}

StreamDecodeStatus unpack_to_output(ByteSource& payload, const RecoverEntry& e, RecoverOutput& out, uint64_t* size) {
  const EntryBlobInfo info = payload_info(e);
  if (!out.write_failed) {
    StreamDecodeStatus r = StreamDecodeStatus::write_failed;
    bool restarted = out.sink->restart() == 0;
    // The members side by side when there are workers for them; what they
    // cannot decide is decided by decoding the payload in one piece.
    if (restarted && e.level != 0 && out.fd >= 0 && worker_count() > 1) {
      const MembersResult m = unpack_members_into(payload, e.payload_size, e.digest, e.size_limit, out.fd, size);
      if (m == MembersResult::ok) return StreamDecodeStatus::ok;
      if (m == MembersResult::mismatch) return StreamDecodeStatus::corrupt;
      restarted = m == MembersResult::not_decided && out.sink->restart() == 0;
    }
    if (restarted) r = decode_entry_stream(payload, info, *out.sink, nullptr, size);
    if (r != StreamDecodeStatus::write_failed) return r;
    out.write_failed = true;
    out.write_errno = errno;
    if (payload.rewind() != 0) return StreamDecodeStatus::read_failed;
  }
  NullSink none;
  return decode_entry_stream(payload, info, none, nullptr, size);
}

// One correction of the standard decoding in a codeword's data: the working
// payload's byte at offset is the received byte ^ mask.
struct Patch {
  uint64_t offset;
  uint8_t mask;
};

// A codeword the searches work on.
struct Block {
  uint64_t index = 0;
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

// Codeword index's data taken from data instead of the working payload.
struct Replacement {
  uint64_t index = NONE;
  const uint8_t* data = nullptr;
};

enum class Mode { failed_only, all_codewords };

// Payload bytes of the codewords one worker reads and decodes at a time at
// L0 (at least one codeword), and re-encodes to count the corrected bits.
constexpr uint64_t RANGE_BYTES = 512 << 10;

enum class Trial { crc_reject, reject, success };

// What the standard decoding gave for one range of codewords.
struct RangeResult {
  uint16_t crc = 0;  // crc16_update(0, the working payload's bytes of the range)
  uint64_t bytes = 0;
  uint64_t corrected = 0;  // bits corrected in the codewords that decoded
  std::vector<uint64_t> failed;
  std::vector<Patch> patches;
  bool read_failed = false;
};

// body(r) for r = 0 .. count - 1 on all workers, each taking the next range
// when done with one; scratch is made once per worker.
template <class Scratch, class Body>
void over_ranges(uint64_t count, const Body& body) {
  std::atomic<uint64_t> next{0};
  const uint64_t workers = std::min<uint64_t>(worker_count(), count);
  parallel_for(static_cast<size_t>(workers), [&](size_t) {
    Scratch scratch;
    for (uint64_t r; (r = next.fetch_add(1)) < count;) body(r, scratch);
  });
}

class Engine;

// The working payload as a stream: every codeword's data as standard
// decoding left it (the received bytes with the corrections, or the
// received bytes alone where it failed), with up to two codewords' data
// replaced.
class WorkingPayload final : public ByteSource {
 public:
  WorkingPayload(const Engine& engine, const Replacement* reps, int count) : engine_(engine), reps_(reps), count_(count) {}
  int64_t read(uint8_t* buf, size_t n) override;
  int rewind() override {
    pos_ = 0;
    return 0;
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  const Engine& engine_;
  const Replacement* reps_;
  int count_;
  uint64_t pos_ = 0;
};

class Engine {
 public:
  Engine(ByteSource& blob, uint64_t blob_len, const RecoverEntry& entry, const BchCode& code, RepairStats& st, double t0,
         double deadline, RecoverOutput& out)
      : blob_(blob), blob_len_(blob_len), entry_(entry), payload_len_(entry.payload_size), crc_(entry.crc16), code_(code),
        st_(st), t0_(t0), deadline_(deadline), out_(out), k_(bch_data_bytes(code)),
        codeword_size_(bch_codeword_size(k_, code)) {}

  int run(int max_level);
  // Up to n bytes of the working payload from offset on, with the
  // replacements: the count (at most to the end of a codeword's data), 0 at
  // the end, -1 when the blob cannot be read.  Safe on several threads.
  int64_t working_bytes(uint64_t offset, uint8_t* dst, size_t n, const Replacement* reps, int count) const;

 private:
  uint64_t data_len_of(uint64_t i) const { return std::min(k_, payload_len_ - i * k_); }
  Block make_block(uint64_t i) const;
  bool read_codeword(const Block& b, std::vector<uint8_t>& cw);
  bool deadline_passed() const { return monotonic_seconds() > deadline_; }
  void decode_all();
  uint16_t region_crc(Block& b);
  uint16_t block_delta(Block& b, const uint8_t* data);
  bool add_to_list(Block& b, const uint8_t* data, uint16_t delta);
  void clear_list(Block& b);
  Trial trial(const Block& A, const uint8_t* a, uint16_t da, const Block* B, const uint8_t* b, uint16_t db);
  bool verify(const Replacement* reps, int count);
  void keep_winner(const Replacement* reps, int count);
  int32_t corrected_bits();
  CrossBlockResult cross_block();
  bool search(int lvl, Block& b, const uint8_t* cw, bool& accepted);
  int succeed(int lvl, double level_start);
  int final_verdict();
  bool gpu_scan(Block& b, const uint8_t* cw, bool& accepted);
  bool try_candidates(Block& b, const std::vector<uint8_t>& buf, int count);
  int chase_block(int lvl, Block& b, std::vector<uint8_t>& cw, double start);
  int chase_level(int lvl, bool& done);

  ByteSource& blob_;
  uint64_t blob_len_;
  const RecoverEntry& entry_;
  uint64_t payload_len_;
  uint16_t crc_;
  const BchCode& code_;
  RepairStats& st_;
  double t0_, deadline_;
  RecoverOutput& out_;
  uint64_t k_, codeword_size_;
  uint64_t blocks_ = 0;

  std::vector<uint64_t> failed_;  // codewords that standard decoding left, ascending
  std::vector<Patch> patches_;    // its corrections in the others, by offset
  uint64_t corrected_sum_ = 0;
  std::vector<Block> table_;      // failed_only: the failed codewords, in order
  Mode mode_ = Mode::failed_only;
  uint16_t work_crc_ = 0;
  struct Winner {
    uint64_t index;
    std::vector<uint8_t> data;
  };
  std::vector<Winner> winner_;  // the replacements of the payload that verified
  uint64_t list_total_ = 0;
  bool lists_for_l3_ = false;  // failed Chase candidates join the lists (L3 will combine them)
};

int64_t WorkingPayload::read(uint8_t* buf, size_t n) {
  const int64_t got = engine_.working_bytes(pos_, buf, n, reps_, count_);
  if (got > 0) pos_ += static_cast<uint64_t>(got);
  return got;
}

int64_t WorkingPayload::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  return engine_.working_bytes(offset, buf, n, reps_, count_);
}

int64_t Engine::working_bytes(uint64_t offset, uint8_t* dst, size_t n, const Replacement* reps, int count) const {
  if (offset >= payload_len_ || n == 0) return 0;
  const uint64_t i = offset / k_;
  const uint64_t in = offset - i * k_;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_len_of(i) - in));
  for (int r = 0; r < count; ++r)
    if (reps[r].index == i) {
      std::memcpy(dst, reps[r].data + in, take);
      return static_cast<int64_t>(take);
    }
  if (!read_exact_at(blob_, i * codeword_size_ + in, dst, take)) return -1;
  auto it = std::lower_bound(patches_.begin(), patches_.end(), offset,
                             [](const Patch& p, uint64_t o) { return p.offset < o; });
  for (; it != patches_.end() && it->offset < offset + take; ++it) dst[it->offset - offset] ^= it->mask;
  return static_cast<int64_t>(take);
}

Block Engine::make_block(uint64_t i) const {
  Block b;
  b.index = i;
  b.data_offset = i * k_;
  b.data_len = data_len_of(i);
  b.codeword_offset = i * codeword_size_;
  b.codeword_len = bch_codeword_size(b.data_len, code_);
  return b;
}

// The received codeword; false (and the output told) when it cannot be read.
bool Engine::read_codeword(const Block& b, std::vector<uint8_t>& cw) {
  cw.resize(b.codeword_len ? b.codeword_len : 1);
  if (b.codeword_offset + b.codeword_len <= blob_len_ && read_exact_at(blob_, b.codeword_offset, cw.data(), b.codeword_len))
    return true;
  out_.read_failed = true;
  return false;
}

uint16_t Engine::region_crc(Block& b) {
  if (!b.have_region_crc) {
    std::vector<uint8_t> buf(b.data_len ? b.data_len : 1);
    if (b.data_len && working_bytes(b.data_offset, buf.data(), b.data_len, nullptr, 0) != static_cast<int64_t>(b.data_len))
      out_.read_failed = true;
    b.region_crc = crc16_update(0, buf.data(), b.data_len);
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
// when B is given, codeword B's) replaced.
Trial Engine::trial(const Block& A, const uint8_t* a, uint16_t da, const Block* B, const uint8_t* b, uint16_t db) {
  bump(st_.candidates);
  uint16_t c = static_cast<uint16_t>(work_crc_ ^ da ^ (B ? db : 0));
  if (c != crc_) {
    bump(st_.crc_rejects);
    return Trial::crc_reject;
  }
  const Replacement reps[2] = {{A.index, a}, {B ? B->index : NONE, b}};
  return verify(reps, B ? 2 : 1) ? Trial::success : Trial::reject;
}

// Unpacks a candidate that passed the CRC-16 into the output and compares
// its SHA-256.
bool Engine::verify(const Replacement* reps, int count) {
  WorkingPayload payload(*this, reps, count);
  uint64_t size = 0;
  const StreamDecodeStatus r = unpack_to_output(payload, entry_, out_, &size);
  if (r == StreamDecodeStatus::read_failed) out_.read_failed = true;
  if (r != StreamDecodeStatus::ok) {
    bump(st_.sha_rejects);
    return false;
  }
  out_.size = size;
  keep_winner(reps, count);
  return true;
}

void Engine::keep_winner(const Replacement* reps, int count) {
  winner_.clear();
  for (int i = 0; i < count; ++i) {
    const uint64_t len = data_len_of(reps[i].index);
    winner_.push_back({reps[i].index, std::vector<uint8_t>(reps[i].data, reps[i].data + len)});
  }
}

// The payload that verified, encoded again and compared with the blob bit
// by bit, parity included; -1 when that cannot be done.
int32_t Engine::corrected_bits() {
  std::vector<Replacement> reps;
  for (const Winner& w : winner_) reps.push_back({w.index, w.data.data()});
  const uint64_t per_range = std::max<uint64_t>(1, RANGE_BYTES / k_);
  const uint64_t ranges = (blocks_ + per_range - 1) / per_range;
  std::vector<uint64_t> bits(ranges, 0);
  std::atomic<bool> ok{true};
  struct Scratch {
    std::vector<uint8_t> data, enc, got;
  };
  over_ranges<Scratch>(ranges, [&](uint64_t r, Scratch& s) {
    const uint64_t first = r * per_range, last = std::min(blocks_, first + per_range);
    const uint64_t d0 = first * k_, d1 = std::min(payload_len_, last * k_);
    const uint64_t c0 = first * codeword_size_;
    const uint64_t c1 = (last - 1) * codeword_size_ + bch_codeword_size(data_len_of(last - 1), code_);
    s.data.resize(std::max<uint64_t>(d1 - d0, 1));
    s.enc.resize(c1 - c0);
    s.got.resize(c1 - c0);
    for (uint64_t o = d0; o < d1;) {
      const int64_t n = working_bytes(o, s.data.data() + (o - d0), d1 - o, reps.data(), static_cast<int>(reps.size()));
      if (n <= 0) return ok.store(false);
      o += static_cast<uint64_t>(n);
    }
    if (bch_encode_blob(s.data.data(), d1 - d0, code_, s.enc.data()) != c1 - c0 ||
        !read_exact_at(blob_, c0, s.got.data(), c1 - c0))
      return ok.store(false);
    bits[r] = differing_bits(s.enc.data(), s.got.data(), c1 - c0);
  });
  if (!ok) return -1;
  uint64_t total = 0;
  for (uint64_t b : bits) total += b;
  return clamp32(total);
}

int Engine::succeed(int lvl, double level_start) {
  double now = monotonic_seconds();
  st_.level = lvl;
  set_stage(st_, STAGE_OK);
  st_.level_seconds[lvl] = now - level_start;
  st_.total_seconds = now - t0_;
  try {
    st_.bch_corrected = corrected_bits();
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
    WorkingPayload payload(*this, reps, 2);
    const EntryBlobInfo info = payload_info(entry_);
    NullSink none;
    const StreamDecodeStatus r = decode_entry_stream(payload, info, none, nullptr, nullptr);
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
    WorkingPayload payload(*this, reps, 2);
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

// L0: every codeword on its own, ranges of codewords on all workers.  What
// is kept is only what the standard decoding changed: the failed codewords
// and the corrections of the others.
void Engine::decode_all() {
  const uint64_t per_range = std::max<uint64_t>(1, RANGE_BYTES / k_);
  const uint64_t ranges = (blocks_ + per_range - 1) / per_range;
  std::vector<RangeResult> res(ranges);
  struct Scratch {
    std::vector<uint8_t> cw, data;
  };
  // The codewords read show as the entry's progress while this reading lasts.
  ProgressShare shown(blob_len_);
  over_ranges<Scratch>(ranges, [&](uint64_t r, Scratch& s) {
    RangeResult& rr = res[r];
    const uint64_t first = r * per_range, last = std::min(blocks_, first + per_range);
    const uint64_t d0 = first * k_, d1 = std::min(payload_len_, last * k_);
    const uint64_t c0 = first * codeword_size_;
    const uint64_t c1 = (last - 1) * codeword_size_ + bch_codeword_size(data_len_of(last - 1), code_);
    s.cw.resize(c1 - c0);
    s.data.resize(std::max<uint64_t>(d1 - d0, 1));
    rr.bytes = d1 - d0;
    const bool have = c1 <= blob_len_ && read_exact_at(blob_, c0, s.cw.data(), c1 - c0);
    if (!have) rr.read_failed = true;
    shown.add(c1 - c0);
    for (uint64_t i = first; i < last; ++i) {
      const uint8_t* src = s.cw.data() + (i * codeword_size_ - c0);
      uint8_t* dst = s.data.data() + (i * k_ - d0);
      const uint64_t len = data_len_of(i);
      int corrected = 0;
      const bool decoded = have && bch_decode_codeword(src, bch_codeword_size(len, code_), len, code_, dst, &corrected) == 0;
      if (!decoded) {
        rr.failed.push_back(i);
        if (len) std::memcpy(dst, src, len);
        continue;
      }
      rr.corrected += static_cast<uint64_t>(corrected);
      if (corrected > 0)
        for (uint64_t j = 0; j < len; ++j)
          if (dst[j] != src[j]) rr.patches.push_back({i * k_ + j, static_cast<uint8_t>(dst[j] ^ src[j])});
    }
    rr.crc = crc16_update(0, s.data.data(), d1 - d0);
  });
  work_crc_ = 0xFFFF;
  for (const RangeResult& rr : res) {
    work_crc_ = static_cast<uint16_t>(crc16_zeros(work_crc_, rr.bytes) ^ rr.crc);
    corrected_sum_ += rr.corrected;
    failed_.insert(failed_.end(), rr.failed.begin(), rr.failed.end());
    patches_.insert(patches_.end(), rr.patches.begin(), rr.patches.end());
    if (rr.read_failed) out_.read_failed = true;
  }
}

int Engine::run(int max_level) {
  blocks_ = payload_len_ == 0 ? 1 : payload_len_ / k_ + (payload_len_ % k_ ? 1 : 0);
  st_.blocks = clamp32(blocks_);
  // No memory for the working tables ends the run as out of memory: an
  // entry that could not be looked at is not a damaged one.
  decode_all();
  table_.reserve(failed_.size());
  for (uint64_t i : failed_) table_.push_back(make_block(i));
  const uint64_t failed = failed_.size();
  st_.failed_blocks = clamp32(failed);

  double t = monotonic_seconds();
  if (failed > 0) {
    mode_ = Mode::failed_only;
    st_.level_seconds[0] = monotonic_seconds() - t;
  } else {
    mode_ = Mode::all_codewords;
    bump(st_.candidates);
    if (work_crc_ != crc_) {
      bump(st_.crc_rejects);
    } else if (verify(nullptr, 0)) {
      st_.level = 0;
      st_.bch_corrected = clamp32(corrected_sum_);
      set_stage(st_, STAGE_OK);
      double now = monotonic_seconds();
      st_.level_seconds[0] = now - t;
      st_.total_seconds = now - t0_;
      return 0;
    }
    st_.level_seconds[0] = monotonic_seconds() - t;
  }

  if (max_level <= 0) return final_verdict();
  lists_for_l3_ = mode_ == Mode::failed_only && failed > 1 && max_level >= 3;
  bool done = false;
  for (int lvl = 1; lvl <= 2; ++lvl) {
    int r = chase_level(lvl, done);
    if (done) return r;
    if (max_level == lvl) return final_verdict();
  }

  const double start = monotonic_seconds();
  if (mode_ == Mode::failed_only && failed > 1) {
    CrossBlockResult res = cross_block();
    if (res == CrossBlockResult::success) return succeed(3, start);
    if (res == CrossBlockResult::deadline) st_.partial = 1;
  }
  st_.level_seconds[3] = monotonic_seconds() - start;
  return final_verdict();
}

}  // namespace

int recover_entry_stream(ByteSource& blob, uint64_t blob_len, const RecoverEntry& entry, int max_level,
                         double time_budget, RecoverOutput& out, RepairStats* stats) {
  if (!stats) return -1;
  RepairStats& st = *stats;
  st = RepairStats{};
  out.size = 0;
  if (!entry.digest || !out.sink || entry.rs_level < 0 || entry.rs_level > RS_MAX_LEVEL) return -1;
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
  uint64_t expected = entry.payload_size;
  if (entry.has_bch) {
    code = bch_code_by_id(entry.code_id);
    if (!code || bch_data_bytes(*code) == 0) return -1;
    expected = bch_protected_size(entry.payload_size, *code);
    if (expected == 0) return fail(STAGE_LEN);  // does not fit in 64 bits
  }

  // Outer Reed–Solomon layer (legacy entries): every block is decoded once
  // here, for the verdict and the count; from here on the decoded bytes,
  // fetched again block by block as they are read, stand for the blob.
  std::unique_ptr<RsDecodedSource> inner;
  ByteSource* src = &blob;
  if (entry.rs_level > 0) {
    const int p = rs_parity_for_level(entry.rs_level);
    if (expected > 0 && rs_protected_size(expected, p) == 0) return fail(STAGE_LEN);
    if (blob_len != rs_protected_size(expected, p)) return fail(STAGE_LEN);
    inner = std::make_unique<RsDecodedSource>(blob, expected, p);
    const int r = inner->scan(&st.rs_corrected);
    if (r == -2) out.read_failed = true;
    if (r != 0) return fail(STAGE_RS);
    src = inner.get();
    blob_len = expected;
  } else if (blob_len != expected) {
    return fail(STAGE_LEN);
  }

  if (!entry.has_bch) {
    double t = monotonic_seconds();
    ++st.candidates;
    uint16_t crc = 0xFFFF;
    {
      ProgressShare shown(entry.payload_size);
      std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<uint64_t>(entry.payload_size, 1, RANGE_BYTES)));
      for (uint64_t o = 0; o < entry.payload_size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), entry.payload_size - o));
        if (!read_exact_at(*src, o, chunk.data(), n)) {
          out.read_failed = true;
          break;
        }
        crc = crc16_update(crc, chunk.data(), n);
        o += n;
        shown.reach(o);
      }
    }
    if (out.read_failed || crc != entry.crc16) {
      ++st.crc_rejects;
      st.level_seconds[0] = monotonic_seconds() - t;
      return fail(STAGE_CRC);
    }
    InOrder payload(*src);
    uint64_t size = 0;
    const StreamDecodeStatus r = unpack_to_output(payload, entry, out, &size);
    st.level_seconds[0] = monotonic_seconds() - t;
    if (r == StreamDecodeStatus::read_failed) out.read_failed = true;
    if (r != StreamDecodeStatus::ok) {
      ++st.sha_rejects;
      return fail(STAGE_SHA);
    }
    out.size = size;
    st.level = 0;
    st.bch_corrected = 0;
    set_stage(st, STAGE_OK);
    st.total_seconds = monotonic_seconds() - t0;
    return 0;
  }

  Engine engine(*src, blob_len, entry, *code, st, t0, deadline, out);
  return engine.run(max_level);
}

int recover_entry(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id, int rs_level,
                  const uint8_t* digest, uint64_t payload_len, uint16_t crc, int max_level, double time_budget,
                  std::vector<uint8_t>* out_data, RepairStats* stats, uint64_t size_limit) {
  if (!stats) return -1;
  *stats = RepairStats{};
  if (out_data) out_data->clear();
  if (!blob || !digest || !out_data) return -1;
  MemorySource source(blob, blob_len);
  MemorySink sink;
  RecoverEntry entry;
  entry.level = level;
  entry.has_bch = has_bch;
  entry.code_id = code_id;
  entry.rs_level = rs_level;
  entry.digest = digest;
  entry.payload_size = payload_len;
  entry.crc16 = crc;
  entry.size_limit = size_limit;
  RecoverOutput out;
  out.sink = &sink;
  const int r = recover_entry_stream(source, blob_len, entry, max_level, time_budget, out, stats);
  if (r == 0) *out_data = std::move(sink.bytes);
  return r;
}

}  // namespace ozarn
