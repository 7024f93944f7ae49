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
#include "blob/crc_delta.h"
#include "blob/crc_flips.h"
#include "blob/layout.h"
#include "blob/members_in_place.h"
#include "blob/view.h"
#include "common/clock.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "repair/chase.h"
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

// The decoding of an entry's payload alone (no BCH).
inline EntryBlobInfo payload_info(const RecoverEntry& e) {
  EntryBlobInfo info = e;
  info.has_bch = false;
  info.blob_size = e.payload_size;
  return info;
}

// Checks a payload against the entry's CRC-16 and SHA-256 while its file's
// bytes go to the output, restarted first.  When writing fails the payload
// is checked again into nothing, so that the verdict and the size are
// known all the same; the output takes no more writes after that.

inline StreamDecodeStatus unpack_to_output(ByteSource& payload, const RecoverEntry& e, RecoverOutput& out, uint64_t* size) {
  const EntryBlobInfo info = payload_info(e);
  if (!out.write_failed) {
    StreamDecodeStatus r = StreamDecodeStatus::write_failed;
    bool restarted = out.sink->restart() == 0;
    // The members side by side when there are workers for them and the
    // sink takes them in place; what they cannot decide is decided by
    // decoding the payload in one piece.
    if (restarted && e.level != 0 && worker_count() > 1 && out.sink->prepare_write_at()) {
      const MembersInPlace m = unpack_members_in_place(payload, e.payload_size, e.digest, e.size_limit, *out.sink, size);
      if (m == MembersInPlace::ok) return StreamDecodeStatus::ok;
      if (m == MembersInPlace::mismatch) return StreamDecodeStatus::corrupt;
      restarted = m == MembersInPlace::not_decided && out.sink->restart() == 0;
    }
    if (restarted) r = decode_entry_standard(payload, info, *out.sink, nullptr, size);
    if (r != StreamDecodeStatus::write_failed) return r;
    out.write_failed = true;
    out.write_errno = errno;
    if (payload.rewind() != 0) return StreamDecodeStatus::read_failed;
  }
  NullSink none;
  return decode_entry_standard(payload, info, none, nullptr, size);
}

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

enum class Mode { failed_only, all_codewords };

enum class Trial { crc_reject, reject, success };

class Engine {
 public:
  Engine(ByteSource& blob, uint64_t blob_len, const RecoverEntry& entry, const BchCode& code, RepairStats& st, double t0,
         double deadline, RecoverOutput& out)
      : blob_(blob), blob_len_(blob_len), entry_(entry), payload_len_(entry.payload_size), crc_(entry.crc16), code_(code),
        st_(st), t0_(t0), deadline_(deadline), out_(out), lay_(blob_layout(&code, entry.payload_size)) {}

  int run(int max_level);

 private:
  // The working payload: every codeword's data as the standard decoding
  // left it (received bytes with its corrections, or received bytes alone
  // where it failed), with the replacements.
  PayloadView working(const Replacement* reps, int count) const {
    return PayloadView(blob_, lay_, &patches_, reps, count);
  }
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
  const BlobLayout lay_;
  uint64_t blocks_ = 0;

  std::vector<uint64_t> failed_;  // codewords that standard decoding left, ascending
  std::vector<Correction> patches_;  // its corrections in the others, by offset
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
