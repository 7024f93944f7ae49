// The repair engine of one entry, shared by its files: the standard
// decoding and verdict (recover.cpp) and the searches of levels 1 to 3
// (recover_search.cpp).
#pragma once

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

namespace ozarn::recover_engine {


inline void set_stage(RepairStats& st, const char* stage) {
  std::strncpy(st.stage, stage, sizeof st.stage - 1);
  st.stage[sizeof st.stage - 1] = 0;
}

inline int32_t clamp32(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Bits that differ between a and b, eight bytes at a time.
inline uint64_t differing_bits(const uint8_t* a, const uint8_t* b, uint64_t n) {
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
inline void bump(int32_t& counter, int64_t by = 1) {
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
inline EntryBlobInfo payload_info(const RecoverEntry& e) {
  EntryBlobInfo info = e;
  info.has_bch = false;
  info.blob_size = e.payload_size;
  info.standard_only = true;
  return info;
}

inline StreamDecodeStatus unpack_to_output(ByteSource& payload, const RecoverEntry& e, RecoverOutput& out, uint64_t* size) {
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
inline void over_ranges(uint64_t count, const Body& body) {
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

}  // namespace ozarn::recover_engine
