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

#include "repair/recover_engine.h"

namespace ozarn {

using namespace recover_engine;

namespace recover_engine {

Block Engine::make_block(uint64_t i) const {
  Block b;
  b.index = i;
  b.data_offset = lay_.data_offset(i);
  b.data_len = lay_.data_len(i);
  b.codeword_offset = lay_.codeword_offset(i);
  b.codeword_len = lay_.codeword_len(i);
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
    if (b.data_len && working(nullptr, 0).bytes(b.data_offset, buf.data(), b.data_len) != static_cast<int64_t>(b.data_len))
      out_.read_failed = true;
    b.region_crc = block_crc_reg(buf.data(), b.data_len);
    b.have_region_crc = true;
  }
  return b.region_crc;
}

uint16_t Engine::block_delta(Block& b, const uint8_t* data) {
  return crc16_delta(region_crc(b), block_crc_reg(data, b.data_len), payload_len_ - b.data_offset - b.data_len);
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
  const Replacement reps[2] = {{A.index, a}, {B ? B->index : NO_CODEWORD, b}};
  return verify(reps, B ? 2 : 1) ? Trial::success : Trial::reject;
}

// Unpacks a candidate that passed the CRC-16 into the output and compares
// its SHA-256.
bool Engine::verify(const Replacement* reps, int count) {
  PayloadView payload = working(reps, count);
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
    const uint64_t len = lay_.data_len(reps[i].index);
    winner_.push_back({reps[i].index, std::vector<uint8_t>(reps[i].data, reps[i].data + len)});
  }
}

// The payload that verified, encoded again and compared with the blob bit
// by bit, parity included; -1 when that cannot be done.
int32_t Engine::corrected_bits() {
  std::vector<Replacement> reps;
  for (const Winner& w : winner_) reps.push_back({w.index, w.data.data()});
  const uint64_t per_range = std::max<uint64_t>(1, VIEW_RANGE_BYTES / lay_.k);
  const uint64_t ranges = (blocks_ + per_range - 1) / per_range;
  std::vector<uint64_t> bits(ranges, 0);
  std::atomic<bool> ok{true};
  struct Scratch {
    std::vector<uint8_t> data, enc, got;
  };
  const PayloadView payload = working(reps.data(), static_cast<int>(reps.size()));
  over_ranges<Scratch>(ranges, [&](uint64_t r, Scratch& s) {
    const uint64_t first = r * per_range, last = std::min(blocks_, first + per_range);
    const uint64_t d0 = lay_.data_offset(first), d1 = std::min(payload_len_, lay_.data_offset(last));
    const uint64_t c0 = lay_.codeword_offset(first), c1 = c0 + lay_.span_bytes(first, last);
    s.data.resize(std::max<uint64_t>(d1 - d0, 1));
    s.enc.resize(c1 - c0);
    s.got.resize(c1 - c0);
    for (uint64_t o = d0; o < d1;) {
      const int64_t n = payload.bytes(o, s.data.data() + (o - d0), d1 - o);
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

// L0: every codeword on its own, ranges of codewords on all workers.  What
// is kept is only what the standard decoding changed: the failed codewords
// and the corrections of the others.
void Engine::decode_all() {
  StandardDecoding d = standard_decoding(blob_, blob_len_, lay_);
  work_crc_ = d.crc;
  corrected_sum_ = d.corrected;
  failed_ = std::move(d.failed);
  patches_ = std::move(d.corrections);
  if (d.read_failed) out_.read_failed = true;
}

int Engine::run(int max_level) {
  blocks_ = lay_.codewords();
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

}  // namespace recover_engine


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
      std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<uint64_t>(entry.payload_size, 1, VIEW_RANGE_BYTES)));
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
    const BlobLayout stored = blob_layout(nullptr, entry.payload_size);
    PayloadView payload(*src, stored);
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
