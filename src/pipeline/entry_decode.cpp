// Entry decoding.
//
//   blob --bch_decode_blob--> payload --crc16--> (== stored?) --unpack--> data --sha256--> (== digest?)
//                 \__ on any failure: compact candidates (baseline + one patched codeword each),
//                     each checked the same way, first one passing both checks wins.
//
// Memory: the standard decoding needs one payload-sized buffer besides the
// blob; it is released before the candidates are built, and the candidates
// share one baseline, so a failing large entry never costs more than the
// blob, one payload and the decompressed output.  A stored (level 0) payload
// is checked in place and handed out without a further copy.
#include "pipeline/entry_decode.h"

#include <lzlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "common/diag.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "pipeline/lz_memory.h"
#include "pipeline/output_store.h"

namespace ozarn {

namespace {

constexpr char MSG_CRC16_PREDATES[] =
    "%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive predates the CRC16 "
    "migration, or the data is corrupt; re-create it\n";
constexpr char MSG_CRC16_MISMATCH[] = "%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n";

constexpr size_t LZ_READ_CHUNK = 65536;
constexpr size_t GROW_FIRST = 4096;
// An output this many times the member's size is reserved at once when the
// caller's limit allows it; larger outputs grow by doubling as they appear,
// so a member can never make us allocate more than it actually produces.
constexpr uint64_t RESERVE_RATIO = 16;
// Payloads above this many bytes are BCH-decoded in ranges of about this
// size on the workers.
constexpr uint64_t DECODE_RANGE = uint64_t{4} << 20;

// Held piece data: 1 MiB pieces, 32 of them in memory.
std::atomic<size_t> held_piece_size{size_t{1} << 20};
std::atomic<size_t> held_memory_pieces{32};

bool digest_matches(const uint8_t* data, uint64_t size, const uint8_t* digest) {
  uint8_t got[32];
  sha256(data, static_cast<size_t>(size), got);
  return std::memcmp(got, digest, 32) == 0;
}

// Output buffer of lz_decompress: `len` bytes used of out.size() allocated.
// Capacity starts at 4096 and doubles, but never beyond cap (limit + 1, so
// that one byte past the limit can be seen).
class LzOutput {
 public:
  LzOutput(std::vector<uint8_t>& out, uint64_t cap, uint64_t hint) : out_(out), cap_(cap) {
    out_.clear();
    if (hint > 0) reserve_exact(std::min(hint, cap_));
  }
  // Room for at most `want` more bytes at tail(); 0 when the cap is reached.
  size_t room(size_t want) {
    if (len_ >= cap_) return 0;
    if (len_ == out_.size()) grow();
    return static_cast<size_t>(std::min<uint64_t>({want, out_.size() - len_, cap_ - len_}));
  }
  uint8_t* tail() { return out_.data() + len_; }
  void advance(size_t n) { len_ += n; }
  uint64_t length() const { return len_; }
  void finish() { out_.resize(static_cast<size_t>(len_)); }

 private:
  void reserve_exact(uint64_t n) {
    out_.reserve(static_cast<size_t>(n));
    out_.resize(static_cast<size_t>(n));
  }
  void grow() {
    uint64_t n = out_.empty() ? GROW_FIRST : static_cast<uint64_t>(out_.size()) * 2;
    reserve_exact(std::min(n, cap_));
  }
  std::vector<uint8_t>& out_;
  uint64_t cap_;
  uint64_t len_ = 0;
};

struct DecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

// One read of decompressed bytes into the output: the count (0 when nothing
// is ready), or -1 on a decoder error or when the output passes the limit.
// The output's cap is one byte above the limit, so there is always room to
// see that one byte too many.
int lz_read(LZ_Decoder* dec, LzOutput& out, uint64_t limit) {
  size_t room = out.room(LZ_READ_CHUNK);
  if (room == 0) return -1;
  int got = LZ_decompress_read(dec, out.tail(), static_cast<int>(room));
  if (got <= 0) return got < 0 ? -1 : 0;
  if (out.length() + static_cast<uint64_t>(got) > limit) return -1;
  out.advance(static_cast<size_t>(got));
  return got;
}

// Payload after the standard or a candidate decoding, checked and unpacked.
// A stored payload is verified where it lies and moved out.
bool unpack_owned(std::vector<uint8_t>& payload, uint64_t size, int level, const uint8_t* digest,
                  std::vector<uint8_t>& data, uint64_t size_limit) {
  if (level != 0) return unpack_payload(payload.data(), size, level, digest, data, size_limit);
  if (!digest_matches(payload.data(), size, digest)) return false;
  payload.resize(static_cast<size_t>(size));
  data = std::move(payload);
  return true;
}

int decode_without_bch(const uint8_t* blob, uint64_t blob_len, int level, const uint8_t* digest, uint64_t payload_size,
                       uint16_t expected_crc, std::vector<uint8_t>& data, uint64_t size_limit) {
  if (blob_len != payload_size) return -1;
  uint16_t crc = crc16(blob, static_cast<size_t>(blob_len));
  if (crc != expected_crc) {
    report_crc16_mismatch(expected_crc, crc);
    return -1;
  }
  return unpack_payload(blob, payload_size, level, digest, data, size_limit) ? 0 : -1;
}

// CRC-16 of the baseline with [off, off + len) replaced by patch, from the
// baseline's CRC-16 (the CRC is affine in the message).
uint16_t patched_crc16(uint16_t baseline_crc, const std::vector<uint8_t>& baseline, const BlobCandidatePatch& p,
                       std::vector<uint8_t>& diff) {
  size_t len = p.data.size();
  diff.resize(len);
  const uint8_t* base = baseline.data() + p.data_offset;
  for (size_t i = 0; i < len; ++i) diff[i] = static_cast<uint8_t>(base[i] ^ p.data[i]);
  uint16_t reg = crc16_update(0, diff.data(), len);
  return static_cast<uint16_t>(baseline_crc ^ crc16_zeros(reg, baseline.size() - p.data_offset - len));
}

// bch_decode_blob with ranges of whole codewords decoded on the workers; the
// same result (a failing codeword fails the whole blob) and the same count.
int decode_blob_ranges(const uint8_t* blob, uint64_t blob_len, uint64_t payload_size, const BchCode& code,
                       uint8_t* dst, int* corrected) {
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  if (payload_size <= DECODE_RANGE || k == 0) return bch_decode_blob(blob, blob_len, payload_size, code, dst, corrected);
  const uint64_t per_range = (DECODE_RANGE + k - 1) / k * k;
  const size_t ranges = static_cast<size_t>((payload_size + per_range - 1) / per_range);
  std::vector<int> status(ranges, -1), fixed(ranges, 0);
  parallel_for(ranges, [&](size_t i) {
    const uint64_t off = uint64_t{i} * per_range;
    const uint64_t len = std::min(per_range, payload_size - off);
    const uint64_t at = off / k * (k + p);
    const uint64_t stored = bch_protected_size(len, code);
    if (at > blob_len || blob_len - at < stored) return;
    status[i] = bch_decode_blob(blob + at, stored, len, code, dst + off, &fixed[i]);
  });
  int64_t total = 0;
  for (size_t i = 0; i < ranges; ++i) {
    if (status[i] != 0) return -1;
    total += fixed[i];
  }
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  return 0;
}

// The decoder allocates the dictionary that the member header names, up to
// 512 MiB, however little the member holds.  A member decodes exactly alike
// with any dictionary at least as large as its output, since no distance
// reaches back further than the output so far; and its output is bounded by
// the limit and by the coder itself: a binary decision costs at least
// -log2(2017/2048) = 0.022 bits, so a byte of member yields at most about
// 7000 bytes (273-byte matches of 14 decisions each).  The dictionary is cut
// to the power of two above the smaller bound (at least 4 KiB).  head holds
// the first min(size, 6) bytes of a member of size bytes; the new value of
// its byte 5, or -1 when it stays.
int cut_dictionary(const uint8_t* head, uint64_t size, uint64_t size_limit) {
  constexpr uint64_t MAX_EXPANSION = 16384;
  if (size < 6 || std::memcmp(head, "LZIP", 4) != 0) return -1;
  const int base = head[5] & 0x1f;
  if (base < 12 || base > 29) return -1;
  const uint64_t dict = (uint64_t{1} << base) - (uint64_t{1} << base) / 16 * (head[5] >> 5);
  const uint64_t bound = std::min(size_limit, size > UINT64_MAX / MAX_EXPANSION ? UINT64_MAX : size * MAX_EXPANSION);
  int need = 12;
  while (need < 29 && (uint64_t{1} << need) <= bound) ++need;
  return dict > (uint64_t{1} << need) ? need : -1;
}

}  // namespace

HeldBudget held_budget() {
  return {held_piece_size.load(std::memory_order_relaxed), held_memory_pieces.load(std::memory_order_relaxed)};
}

void set_held_budget(HeldBudget b) {
  held_piece_size.store(b.piece_size, std::memory_order_relaxed);
  held_memory_pieces.store(b.memory_pieces, std::memory_order_relaxed);
}

void report_crc16_mismatch(uint16_t stored, uint16_t computed) {
  if (stored == 0)
    report(MSG_CRC16_PREDATES, static_cast<unsigned>(computed));
  else
    report(MSG_CRC16_MISMATCH, static_cast<unsigned>(stored), static_cast<unsigned>(computed));
}

namespace {

// The decoder of this thread, reset for another stream: opened once, so
// that a run of many small members does not set one up for each (its input
// buffer stays; a dictionary goes with each reset).  Null when none can be
// opened; std::bad_alloc for want of memory.
LZ_Decoder* thread_decoder() {
  thread_local std::unique_ptr<LZ_Decoder, DecoderCloser> dec;
  if (dec && LZ_decompress_reset(dec.get()) == 0) return dec.get();
  dec.reset(LZ_decompress_open());
  lz_throw_if_out_of_memory(dec.get());
  if (LZ_decompress_errno(dec.get()) == LZ_ok) return dec.get();
  dec.reset();
  return nullptr;
}

// One lzip stream, decoded in order by one decoder.
int lz_decompress_stream(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t size_limit) {
  // The member header with the dictionary cut, given to the decoder first.
  uint8_t head[6];
  size_t head_len = 0;
  const int cut = cut_dictionary(data, size, size_limit);
  if (cut >= 0) {
    std::memcpy(head, data, sizeof head);
    head[5] = static_cast<uint8_t>(cut);
    head_len = sizeof head;
  }
  LZ_Decoder* const dec = thread_decoder();
  if (!dec) return -1;
  // Reset again when done: the member's dictionary is not kept meanwhile.
  struct Release {
    LZ_Decoder* dec;
    ~Release() { LZ_decompress_reset(dec); }
  } release{dec};
  uint64_t cap = size_limit == UINT64_MAX ? UINT64_MAX : size_limit + 1;
  uint64_t hint = size <= UINT64_MAX / RESERVE_RATIO && size_limit <= size * RESERVE_RATIO ? cap : 0;
  LzOutput buf(out, cap, hint);
  uint64_t fed = 0;
  // What was fed shows as progress until the entry is finished.
  ProgressShare shown;
  auto fail = [&] {
    lz_throw_if_out_of_memory(dec);
    out.clear();
    out.shrink_to_fit();
    return -1;
  };

  while (fed < size) {
    int ws = LZ_decompress_write_size(dec);
    if (ws <= 0) {
      // The decoder's input buffer is full: make room by reading.
      if (lz_read(dec, buf, size_limit) <= 0) return fail();
      continue;
    }
    const uint8_t* from = fed < head_len ? head + fed : data + fed;
    const uint64_t piece = fed < head_len ? head_len - fed : size - fed;
    int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(ws), piece));
    int w = LZ_decompress_write(dec, from, n);
    if (w < 0) return fail();
    fed += static_cast<uint64_t>(w);
    shown.reach(fed);
    for (;;) {
      int got = lz_read(dec, buf, size_limit);
      if (got < 0) return fail();
      if (got == 0) break;
    }
  }
  if (LZ_decompress_finish(dec) < 0) return fail();
  for (;;) {
    int got = lz_read(dec, buf, size_limit);
    if (got < 0) return fail();
    bool finished = LZ_decompress_finished(dec) == 1;
    if (finished) break;
    if (got == 0) return fail();
  }
  if (LZ_decompress_errno(dec) != LZ_ok) return fail();
  buf.finish();
  return 0;
}

struct MemberSpan {
  uint64_t offset = 0;     // in the stream
  uint64_t size = 0;       // member bytes
  uint64_t data_size = 0;  // what its trailer says it decodes to
};

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The members of a multi-member stream, found from the end through the
// member sizes in their trailers; false when there is only one member or
// the trailers do not tile the stream exactly (the stream is then decoded
// in one piece, which judges it).  The data sizes must add up to at most
// size_limit.
bool find_members(const uint8_t* data, uint64_t size, uint64_t size_limit, std::vector<MemberSpan>& members) {
  constexpr uint64_t HEADER = 6, TRAILER = 20;
  members.clear();
  uint64_t end = size, total = 0;
  while (end > 0) {
    if (end < HEADER + TRAILER) return false;
    const uint64_t member = get_le64(data + end - 8);
    const uint64_t data_size = get_le64(data + end - 16);
    if (member < HEADER + TRAILER || member > end) return false;
    const uint64_t start = end - member;
    if (std::memcmp(data + start, "LZIP", 4) != 0) return false;
    if (data_size > size_limit - total) return false;
    total += data_size;
    members.push_back({start, member, data_size});
    end = start;
  }
  std::reverse(members.begin(), members.end());
  return members.size() > 1;
}

}  // namespace

int lz_decompress(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t size_limit) {
  // Members decode independently into their own part of the output, on the
  // workers.  Should any of them fail, the whole stream is decoded in order
  // instead, so the outcome is always that of one decoder.
  // The output is allocated up front from what the trailers say, so only
  // when that is no more than the single decoder would reserve at once.
  std::vector<MemberSpan> members;
  const uint64_t reserve_bound = size <= UINT64_MAX / RESERVE_RATIO ? size * RESERVE_RATIO : UINT64_MAX;
  if (find_members(data, size, std::min(size_limit, reserve_bound), members)) {
    std::vector<uint64_t> at(members.size() + 1, 0);
    for (size_t i = 0; i < members.size(); ++i) at[i + 1] = at[i] + members[i].data_size;
    bool ok = true;
    try {
      out.clear();
      out.resize(static_cast<size_t>(at.back()));
      std::vector<char> good(members.size(), 0);
      parallel_for(members.size(), [&](size_t i) {
        std::vector<uint8_t> part;
        const MemberSpan& m = members[i];
        if (lz_decompress_stream(data + m.offset, m.size, part, m.data_size) != 0 || part.size() != m.data_size)
          return;
        if (!part.empty()) std::memcpy(out.data() + at[i], part.data(), part.size());
        good[i] = 1;
      });
      for (char g : good) ok = ok && g;
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok) return 0;
  }
  return lz_decompress_stream(data, size, out, size_limit);
}

bool unpack_payload(const uint8_t* payload, uint64_t size, int level, const uint8_t* digest, std::vector<uint8_t>& data,
                    uint64_t size_limit) {
  std::vector<uint8_t> out;
  if (level != 0) {
    if (lz_decompress(payload, size, out, size_limit) != 0) return false;
  } else {
    out.assign(payload, payload + size);
  }
  if (!digest_matches(out.data(), out.size(), digest)) return false;
  data = std::move(out);
  return true;
}

int decode_entry_blob(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id,
                      const uint8_t* digest, uint64_t payload_size, uint16_t expected_crc, std::vector<uint8_t>& data,
                      int* corrected, uint64_t size_limit) {
  if (corrected) *corrected = 0;
  if (!has_bch)
    return decode_without_bch(blob, blob_len, level, digest, payload_size, expected_crc, data, size_limit);

  const BchCode* code = bch_code_by_id(code_id);
  if (!code) return -1;
  uint64_t protected_size = bch_protected_size(payload_size, *code);
  if (protected_size == 0 || protected_size != blob_len) return -1;

  // Standard decoding.
  bool standard_ok = false;
  uint16_t last_crc = 0;
  {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(payload_size, 1)));
    int fixed = 0;
    if (decode_blob_ranges(blob, blob_len, payload_size, *code, buffer.data(), &fixed) == 0) {
      standard_ok = true;
      if (corrected) *corrected = fixed;
      last_crc = crc16(buffer.data(), static_cast<size_t>(payload_size));
      if (last_crc == expected_crc && unpack_owned(buffer, payload_size, level, digest, data, size_limit)) return 0;
    }
  }

  // Candidates: one shared baseline, each candidate patching one codeword.
  BlobCandidates cands;
  int count;
  count = bch_blob_candidates_compact(blob, blob_len, payload_size, *code, cands, BCH_MAX_CANDIDATES);
  if (count <= 0 || cands.baseline.size() != payload_size) {
    if (!standard_ok) return -1;
    report_crc16_mismatch(expected_crc, last_crc);
    return -1;
  }

  std::vector<uint8_t>& base = cands.baseline;
  uint16_t base_crc = crc16(base.data(), base.size());
  std::vector<uint8_t> diff, saved;
  int n = std::min<int>(count, static_cast<int>(cands.patches.size()));
  for (int i = 0; i < n; ++i) {
    BlobCandidatePatch& p = cands.patches[static_cast<size_t>(i)];
    if (p.data_offset > payload_size || p.data.size() > payload_size - p.data_offset) continue;
    last_crc = patched_crc16(base_crc, base, p, diff);
    if (last_crc != expected_crc) continue;
    // Apply the patch in place; put the baseline bytes back if it fails.
    // (An empty payload has an empty patch and no buffers to copy between.)
    uint8_t* at = base.data() + p.data_offset;
    saved.assign(at, at + p.data.size());
    if (!p.data.empty()) std::memcpy(at, p.data.data(), p.data.size());
    if (unpack_owned(base, payload_size, level, digest, data, size_limit)) return 0;
    if (!saved.empty()) std::memcpy(at, saved.data(), saved.size());
  }
  report_crc16_mismatch(expected_crc, last_crc);
  return -1;
}

namespace {

constexpr size_t STREAM_CHUNK = size_t{1} << 20;

enum UnpackStep : int { UNPACK_OK = 0, UNPACK_BAD = -1, UNPACK_SINK_FAILED = -2 };

// The payload on its way to the data sink: decompressed (or passed on as
// it is, level 0), counted against the limit, and hashed.  The lzlib calls
// are those of lz_decompress.
class Unpacker {
 public:
  // hash: whether the data is hashed (a piece of a payload is not: its
  // digest is that of the whole).
  Unpacker(int level, uint64_t payload_size, uint64_t size_limit, ByteSink& sink, bool hash = true)
      : level_(level), payload_size_(payload_size), limit_(size_limit), sink_(sink), hash_(hash) {}

  // UNPACK_OK, UNPACK_BAD (from then on the rest is ignored) or UNPACK_SINK_FAILED.
  int add(const uint8_t* p, size_t n) {
    if (bad_) return UNPACK_BAD;
    if (level_ == 0) {
      if (hash_) sha_.update(p, n);
      size_ += n;
      return sink_.write(p, n) == 0 ? UNPACK_OK : UNPACK_SINK_FAILED;
    }
    // The member's first six bytes decide the dictionary (cut_dictionary).
    while (n > 0 && head_len_ < sizeof head_ && payload_size_ >= sizeof head_) {
      head_[head_len_++] = *p++;
      --n;
      if (head_len_ == sizeof head_) {
        const int cut = cut_dictionary(head_, payload_size_, limit_);
        if (cut >= 0) head_[5] = static_cast<uint8_t>(cut);
        int r = feed(head_, sizeof head_);
        if (r != UNPACK_OK) return r;
      }
    }
    return n > 0 ? feed(p, n) : UNPACK_OK;
  }

  // UNPACK_OK when the whole payload unpacked to data with this digest
  // (with any data when not hashed).
  int finish(const uint8_t* digest) {
    if (bad_) return UNPACK_BAD;
    if (level_ != 0) {
      if (head_len_ > 0 && head_len_ < sizeof head_) {
        int r = feed(head_, head_len_);
        if (r != UNPACK_OK) return r;
      }
      if (!open()) return UNPACK_BAD;
      if (LZ_decompress_finish(dec_.get()) < 0) return fail();
      for (;;) {
        int got = pass_some();
        if (got < -1) return got;
        if (got < 0) return fail();
        if (LZ_decompress_finished(dec_.get()) == 1) break;
        if (got == 0) return fail();
      }
      if (LZ_decompress_errno(dec_.get()) != LZ_ok) return fail();
    }
    if (!hash_) return UNPACK_OK;
    uint8_t got[32];
    sha_.final(got);
    return std::memcmp(got, digest, 32) == 0 ? UNPACK_OK : UNPACK_BAD;
  }
  uint64_t size() const { return size_; }

 private:
  bool open() {
    if (!dec_) {
      dec_.reset(LZ_decompress_open());
      lz_throw_if_out_of_memory(dec_.get());
      if (LZ_decompress_errno(dec_.get()) != LZ_ok) {
        bad_ = true;
        return false;
      }
    }
    return true;
  }
  int fail() {
    if (dec_) lz_throw_if_out_of_memory(dec_.get());
    bad_ = true;
    return UNPACK_BAD;
  }
  // The count passed on (0: nothing ready), -1 on a decoder error or past the
  // limit, UNPACK_SINK_FAILED.
  int pass_some() {
    int got = LZ_decompress_read(dec_.get(), buf_, static_cast<int>(sizeof buf_));
    if (got <= 0) return got < 0 ? -1 : 0;
    if (size_ + static_cast<uint64_t>(got) > limit_) return -1;
    size_ += static_cast<uint64_t>(got);
    if (hash_) sha_.update(buf_, static_cast<size_t>(got));
    if (sink_.write(buf_, static_cast<size_t>(got)) != 0) return UNPACK_SINK_FAILED;
    return got;
  }
  int feed(const uint8_t* p, size_t n) {
    if (!open()) return UNPACK_BAD;
    size_t fed = 0;
    while (fed < n) {
      int ws = LZ_decompress_write_size(dec_.get());
      if (ws <= 0) {
        int got = pass_some();
        if (got < -1) return got;
        if (got <= 0) return fail();
        continue;
      }
      int w = LZ_decompress_write(dec_.get(), p + fed, static_cast<int>(std::min<size_t>(static_cast<size_t>(ws), n - fed)));
      if (w < 0) return fail();
      fed += static_cast<size_t>(w);
      for (;;) {
        int got = pass_some();
        if (got < -1) return got;
        if (got < 0) return fail();
        if (got == 0) break;
      }
    }
    return UNPACK_OK;
  }

  int level_;
  uint64_t payload_size_, limit_;
  ByteSink& sink_;
  bool hash_;
  std::unique_ptr<LZ_Decoder, DecoderCloser> dec_;
  Sha256 sha_;
  uint64_t size_ = 0;
  bool bad_ = false;
  uint8_t head_[6];
  size_t head_len_ = 0;
  uint8_t buf_[LZ_READ_CHUNK];
};

// Exactly n bytes from the source; false when it ends early or fails.
bool read_exact(ByteSource& src, uint8_t* p, size_t n) {
  while (n > 0) {
    int64_t got = src.read(p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

StreamDecodeStatus from_unpack(int r) {
  return r == UNPACK_SINK_FAILED ? StreamDecodeStatus::write_failed : StreamDecodeStatus::corrupt;
}

StreamDecodeStatus decode_stream_without_bch(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data,
                                             uint64_t* data_size) {
  if (info.blob_size != info.payload_size) return StreamDecodeStatus::corrupt;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK, std::max<uint64_t>(info.blob_size, 1))));
  Unpacker up(info.level, info.payload_size, info.size_limit, data);
  uint16_t crc = 0xFFFF;
  for (uint64_t left = info.blob_size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!read_exact(blob, chunk.data(), n)) return StreamDecodeStatus::read_failed;
    crc = crc16_update(crc, chunk.data(), n);
    if (up.add(chunk.data(), n) == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
    left -= n;
  }
  if (crc != info.crc16) {
    if (!info.standard_only) report_crc16_mismatch(info.crc16, crc);
    return StreamDecodeStatus::corrupt;
  }
  int r = up.finish(info.digest);
  if (r != UNPACK_OK) return from_unpack(r);
  *data_size = up.size();
  return StreamDecodeStatus::ok;
}

// One candidate: the baseline with one codeword's data replaced.  Its
// CRC-16 follows from the baseline's: crc(base) ^ crc16_zeros(reg, tail)
// with reg the CRC register of the difference and tail the bytes after it.
struct StreamPatch {
  uint64_t index = 0;  // codeword number
  std::vector<uint8_t> data;
  uint16_t diff_reg = 0;
  uint64_t tail = 0;
  bool is_baseline = false;
};

// Reads the codewords of a protected blob one by one.
class CodewordReader {
 public:
  CodewordReader(ByteSource& src, const BchCode& code, uint64_t payload_size)
      : src_(src), code_(code), L_(payload_size), k_(bch_data_bytes(code)), p_(bch_parity_bytes(code)),
        word_(static_cast<size_t>(std::min(k_, std::max<uint64_t>(L_, 1)) + p_)),
        data_(static_cast<size_t>(std::min(k_, std::max<uint64_t>(L_, 1)))) {}

  bool more() const { return pos_ < L_; }
  // The next codeword: false when the source fails.  ok tells whether it
  // decoded; data() holds the decoded data, or the received data bytes.
  bool next(bool& ok, int& corrected) {
    len_ = static_cast<size_t>(std::min(k_, L_ - pos_));
    offset_ = pos_;
    pos_ += len_;
    ++index_;
    if (!read_exact(src_, word_.data(), len_ + static_cast<size_t>(p_))) return false;
    corrected = 0;
    ok = bch_decode_codeword(word_.data(), len_ + p_, len_, code_, data_.data(), &corrected) == 0;
    if (!ok) std::memcpy(data_.data(), word_.data(), len_);
    return true;
  }
  int rewind() {
    pos_ = 0;
    index_ = 0;
    return src_.rewind();
  }
  const uint8_t* word() const { return word_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t len() const { return len_; }
  uint64_t offset() const { return offset_; }
  uint64_t index() const { return index_ - 1; }

 private:
  ByteSource& src_;
  const BchCode& code_;
  uint64_t L_, k_, p_;
  std::vector<uint8_t> word_, data_;
  size_t len_ = 0;
  uint64_t pos_ = 0, offset_ = 0, index_ = 0;
};

// The candidates of the current codeword, after those already found, with
// the de-duplication of bch_blob_candidates_compact.  false when storage fails.
bool add_patches(const CodewordReader& r, const BchCode& code, uint64_t L, std::vector<StreamPatch>& patches,
                 std::vector<uint8_t>& found) {
  const size_t len = r.len();
  found.resize(static_cast<size_t>(BCH_MAX_CANDIDATES) * std::max<size_t>(len, 1));
  const int n = bch_codeword_candidates(r.word(), len + bch_parity_bytes(code), len, code, found.data(),
                                        BCH_MAX_CANDIDATES);
  if (n < 0) return false;
  const size_t first = patches.size();
  std::vector<uint8_t> diff(len);
  for (int i = 0; i < n && static_cast<int>(patches.size()) < BCH_MAX_CANDIDATES; ++i) {
    const uint8_t* cand = found.data() + static_cast<size_t>(i) * len;
    const bool base = std::equal(cand, cand + len, r.data());
    bool seen = false;
    for (size_t j = 0; j < patches.size() && !seen; ++j)
      seen = (base && patches[j].is_baseline) ||
             (j >= first && std::equal(cand, cand + len, patches[j].data.begin()));
    if (seen) continue;
    StreamPatch p;
    p.index = r.index();
    p.data.assign(cand, cand + len);
    for (size_t b = 0; b < len; ++b) diff[b] = static_cast<uint8_t>(r.data()[b] ^ cand[b]);
    p.diff_reg = crc16_update(0, diff.data(), len);
    p.tail = L - r.offset() - len;
    p.is_baseline = base;
    patches.push_back(std::move(p));
  }
  return true;
}

// Exactly n bytes at offset, read out of order; false when the source
// cannot do that or ends first.
bool read_exact_at(ByteSource& src, uint64_t offset, uint8_t* p, size_t n) {
  while (n > 0) {
    const int64_t got = src.read_at(offset, p, n);
    if (got <= 0) return false;
    offset += static_cast<uint64_t>(got);
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Where a payload's bytes lie in its blob: in codewords of k data and p
// parity bytes each, or (without a code) as they are.
struct PayloadLayout {
  const BchCode* code = nullptr;
  uint64_t k = 0, p = 0;
};

PayloadLayout layout_of(const BchCode* code) {
  PayloadLayout lay;
  lay.code = code;
  if (code) {
    lay.k = bch_data_bytes(*code);
    lay.p = bch_parity_bytes(*code);
  }
  return lay;
}

// Raw (uncorrected) payload bytes [off, off + n), read out of order; false
// when the source cannot do that.
bool read_payload_at(ByteSource& blob, const PayloadLayout& lay, uint64_t off, uint8_t* out, size_t n) {
  if (!lay.code) return read_exact_at(blob, off, out, n);
  while (n > 0) {
    const uint64_t in_word = off % lay.k;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, lay.k - in_word));
    if (!read_exact_at(blob, off / lay.k * (lay.k + lay.p) + in_word, out, take)) return false;
    off += take;
    out += take;
    n -= take;
  }
  return true;
}

// A part of a payload that decodes on its own: an lzip member, or a range
// of stored data.  Its bytes lie at offset in the payload, its data at
// data_offset in the entry's data.
struct Piece {
  uint64_t offset = 0, size = 0;
  uint64_t data_offset = 0, data_size = 0;
};

// The members of a multi-member payload from the member sizes in their
// trailers, read raw from the blob (a damaged trailer only means the
// decoding in order is used); false when they do not tile the payload, when
// there is one member, or when one is larger than a member of the largest
// split size can be.
bool find_blob_members(ByteSource& blob, const EntryBlobInfo& info, const PayloadLayout& lay,
                       std::vector<Piece>& members) {
  constexpr uint64_t HEADER = 6, TRAILER = 20;
  const uint64_t max_data = lz_member_split_size(9);
  const uint64_t max_member = max_data + max_data / 16 + (1 << 20);
  members.clear();
  uint64_t end = info.payload_size, total = 0;
  uint8_t trailer[16], magic[4];
  while (end > 0) {
    if (end < HEADER + TRAILER || !read_payload_at(blob, lay, end - 16, trailer, sizeof trailer)) return false;
    const uint64_t data_size = get_le64(trailer), member = get_le64(trailer + 8);
    if (member < HEADER + TRAILER || member > end || member > max_member || data_size > max_data) return false;
    if (data_size > info.size_limit - total) return false;
    const uint64_t start = end - member;
    if (!read_payload_at(blob, lay, start, magic, sizeof magic) || std::memcmp(magic, "LZIP", 4) != 0) return false;
    total += data_size;
    members.push_back({start, member, 0, data_size});
    end = start;
  }
  std::reverse(members.begin(), members.end());
  uint64_t at = 0;
  for (Piece& m : members) {
    m.data_offset = at;
    at += m.data_size;
  }
  return members.size() > 1;
}

// Stored data is decoded in ranges of about this many bytes (whole codewords).
constexpr uint64_t STORED_PIECE = uint64_t{2} << 20;

// The pieces of a payload; false when it is not worth splitting or the
// decoding in order has to judge it.
bool find_pieces(ByteSource& blob, const EntryBlobInfo& info, const PayloadLayout& lay, std::vector<Piece>& pieces) {
  if (info.level != 0) return find_blob_members(blob, info, lay, pieces);
  if (info.payload_size > info.size_limit) return false;
  const uint64_t step = lay.code ? (STORED_PIECE + lay.k - 1) / lay.k * lay.k : STORED_PIECE;
  pieces.clear();
  for (uint64_t off = 0; off < info.payload_size; off += step) {
    const uint64_t n = std::min(step, info.payload_size - off);
    pieces.push_back({off, n, off, n});
  }
  return pieces.size() > 1;
}

// The writes of the pieces' data to a sink that takes it in place, done in
// the order they come by one thread of their own: a file takes one writer
// at a time, and workers waiting for its lock would not be decoding.  The
// data goes in chunks, at most `chunks` of them filled, queued or being
// written at once.  Without a thread of its own, chunks are written at once
// by the worker that filled them.
class PlaceWriter {
 public:
  PlaceWriter(ByteSink& sink, size_t pieces, size_t chunks)
      : sink_(sink), left_(pieces, 0), error_(pieces, 0), free_(chunks) {
    spare_.reserve(chunks);  // give_back never allocates
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~PlaceWriter() { finish(); }
  // Returns when everything queued is written; later chunks are written at
  // once by the worker that filled them.
  void finish() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  PlaceWriter(const PlaceWriter&) = delete;
  PlaceWriter& operator=(const PlaceWriter&) = delete;

  // An empty chunk of STREAM_CHUNK bytes, waiting until one is free; null
  // when none can be had.
  std::unique_ptr<uint8_t[]> chunk() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
    if (!spare_.empty()) {
      std::unique_ptr<uint8_t[]> c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
    lk.unlock();
    std::unique_ptr<uint8_t[]> c(new (std::nothrow) uint8_t[STREAM_CHUNK]);
    if (!c) give_back(nullptr);
    return c;
  }
  // n bytes of c for offset in the sink, from piece.
  void put(size_t piece, uint64_t offset, std::unique_ptr<uint8_t[]> c, size_t n) {
    if (!thread_.joinable()) {
      write(Job{piece, offset, std::move(c), n});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      try {
        queue_.push_back(Job{piece, offset, std::move(c), n});
      } catch (...) {
        // Not queued (no memory): the chunk is gone, its place free again.
        ++free_;
        cv_.notify_all();
        throw;
      }
      ++left_[piece];
    }
    cv_.notify_all();
  }
  // Returns an unused chunk.
  void give_back(std::unique_ptr<uint8_t[]> c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (c) spare_.push_back(std::move(c));
      ++free_;
    }
    cv_.notify_all();
  }
  // Waits until the data of piece is written: 0, or the errno of a write
  // that failed.
  int settle(size_t piece) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return left_[piece] == 0; });
    return error_[piece];
  }

 private:
  struct Job {
    size_t piece;
    uint64_t offset;
    std::unique_ptr<uint8_t[]> chunk;
    size_t n;
  };
  void write(Job j) {
    const int e = sink_.write_at(j.offset, j.chunk.get(), j.n) == 0 ? 0 : (errno != 0 ? errno : EIO);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (e != 0 && error_[j.piece] == 0) error_[j.piece] = e;
    }
    give_back(std::move(j.chunk));
  }
  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job j = std::move(queue_.front());
      queue_.pop_front();
      const size_t piece = j.piece;
      lk.unlock();
      write(std::move(j));
      lk.lock();
      --left_[piece];
      cv_.notify_all();
    }
  }

  ByteSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<size_t> left_;  // chunks of each piece queued or being written
  std::vector<int> error_;
  size_t free_;  // chunks that may still be handed out
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  bool stop_ = false;
  std::thread thread_;
};

// Where the data of a piece goes: into a store, held until its turn comes,
// or (in chunks) straight to its place in the entry's sink.
class PieceOutput final : public ByteSink {
 public:
  // At most cap bytes held.
  PieceOutput(OutputStore::Output& held, uint64_t cap) : held_(&held), cap_(cap) {}
  PieceOutput(PlaceWriter& writer, size_t piece, uint64_t base) : writer_(&writer), piece_(piece), base_(base) {}
  ~PieceOutput() override {
    if (chunk_) writer_->give_back(std::move(chunk_));
  }
  PieceOutput(const PieceOutput&) = delete;
  PieceOutput& operator=(const PieceOutput&) = delete;
  int write(const uint8_t* p, size_t n) override {
    if (!writer_) {
      if (n > cap_ - len_ || held_->write(p, n) != 0) return -1;
      len_ += n;
      return 0;
    }
    while (n > 0) {
      if (!chunk_ && !(chunk_ = writer_->chunk())) throw std::bad_alloc();
      const size_t take = std::min(n, STREAM_CHUNK - used_);
      std::memcpy(chunk_.get() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == STREAM_CHUNK) flush();
    }
    return 0;
  }
  int restart() override { return -1; }
  bool in_place() const { return writer_ != nullptr; }
  // Hands what is filled to the writer.
  void flush() {
    if (!writer_ || used_ == 0) return;
    writer_->put(piece_, base_ + len_, std::move(chunk_), used_);
    len_ += used_;
    used_ = 0;
  }

 private:
  OutputStore::Output* held_ = nullptr;
  uint64_t cap_ = 0;
  PlaceWriter* writer_ = nullptr;
  size_t piece_ = 0;
  uint64_t base_ = 0;
  std::unique_ptr<uint8_t[]> chunk_;
  size_t used_ = 0;
  uint64_t len_ = 0;  // bytes held, or handed to the writer
};

// What the decoding of one piece found.
struct PieceResult {
  bool ok = false;
  int write_error = 0;  // errno of a write to the sink that failed (then not ok)
  int64_t fixed = 0;    // bits corrected in the codewords that start in the piece
  uint16_t crc = 0;     // CRC-16 register over the piece's payload bytes, from 0
  std::unique_ptr<OutputStore::Output> held;  // its data, when held
  std::exception_ptr error;                    // what the decoding threw, for the caller
};

// Codewords are read about this many bytes at a time (at least one).
constexpr uint64_t WORDS_READ = uint64_t{256} << 10;

// One piece: its codewords read and BCH-decoded (one it shares with the
// piece before counts there), its bytes passed through the CRC-16 and
// unpacked into out.
void decode_piece(ByteSource& blob, const PayloadLayout& lay, const EntryBlobInfo& info, const Piece& piece,
                  PieceOutput& out, PieceResult& res) {
  const uint64_t end = piece.offset + piece.size;
  std::optional<Unpacker> up;
  if (info.level != 0) {
    up.emplace(info.level, piece.size, std::min(info.size_limit, piece.data_size), out, false);
  }
  int step = UNPACK_OK;
  auto take = [&](const uint8_t* p, size_t n) {
    res.crc = crc16_update(res.crc, p, n);
    step = up ? up->add(p, n) : (out.write(p, n) == 0 ? UNPACK_OK : UNPACK_SINK_FAILED);
    return step == UNPACK_OK;
  };
  if (lay.code) {
    const uint64_t k = lay.k, p = lay.p, L = info.payload_size;
    const uint64_t per_read = std::max<uint64_t>(1, WORDS_READ / (k + p));
    std::vector<uint8_t> words(static_cast<size_t>(per_read * (k + p))), plain(static_cast<size_t>(k));
    bool going = true;
    for (uint64_t w = piece.offset / k; going && w * k < end;) {
      const uint64_t last = std::min((end + k - 1) / k, w + per_read);  // codewords [w, last)
      const uint64_t bytes = std::min(L, last * k) - w * k + (last - w) * p;
      if (!read_exact_at(blob, w * (k + p), words.data(), static_cast<size_t>(bytes))) return;
      for (const uint8_t* word = words.data(); going && w < last; ++w, word += k + p) {
        const uint64_t at = w * k;
        const size_t len = static_cast<size_t>(std::min(k, L - at));
        int n = 0;
        if (bch_decode_codeword(word, len + p, len, *lay.code, plain.data(), &n) != 0) return;
        if (at >= piece.offset) res.fixed += n;
        const uint64_t from = std::max(at, piece.offset), to = std::min(at + len, end);
        going = take(plain.data() + (from - at), static_cast<size_t>(to - from));
      }
    }
  } else {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK, piece.size)));
    for (uint64_t at = piece.offset; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
      if (!read_exact_at(blob, at, chunk.data(), n)) return;
      if (!take(chunk.data(), n)) break;
      at += n;
    }
  }
  if (step == UNPACK_OK && up) {
    step = up->finish(nullptr);
    if (step == UNPACK_OK && up->size() != piece.data_size) return;
  }
  if (step == UNPACK_OK) out.flush();
  if (step == UNPACK_SINK_FAILED) {
    // Held data that finds no room (no memory left) only means the decoding
    // in order is used.
    if (out.in_place()) res.write_error = errno != 0 ? errno : EIO;
    return;
  }
  res.ok = step == UNPACK_OK;
}

// The pieces of one payload on the workers, shared by the caller, which
// takes their results in order, and the helpers it puts on the pool.  At
// most `window` pieces are claimed and not yet taken, which bounds the data
// held (and what of it goes to the store's temporary file).  The caller runs a piece itself when it needs it and no helper has
// claimed it, so it never waits for a pool busy elsewhere (the decoding may
// itself run as a job on the pool).
struct PieceRun {
  // Valid while the caller is in the run: a helper that starts later finds
  // stop set and touches none of them.
  ByteSource* blob = nullptr;
  const PayloadLayout* lay = nullptr;
  const EntryBlobInfo* info = nullptr;
  const std::vector<Piece>* pieces = nullptr;
  PlaceWriter* writer = nullptr;  // the data written in place, or null: held in store
  std::unique_ptr<OutputStore> store;

  size_t count = 0, window = 0;
  size_t memory_window = 0;  // the window when held data has no file to go to
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // first piece not claimed
  size_t taken = 0;    // pieces the caller has taken
  size_t helpers = 0;  // posted and not yet ended
  size_t running = 0;  // claimed and not yet done
  bool stop = false;
  std::vector<PieceResult> results;  // after store: their held data goes back to it first
  std::vector<char> done;

  bool claimable() const { return !stop && next < count && next < taken + ahead(); }
  size_t ahead() const { return store && store->memory_only() ? memory_window : window; }

  // Piece i, claimed by this thread and counted as running; the lock is
  // not held.  Whatever the piece throws (no memory) is kept for the caller,
  // and the piece counts as done all the same.
  void run(size_t i) noexcept {
    const Piece& piece = (*pieces)[i];
    PieceResult r;
    try {
      if (writer) {
        PieceOutput out(*writer, i, piece.data_offset);
        decode_piece(*blob, *lay, *info, piece, out, r);
      } else {
        r.held.reset(new (std::nothrow) OutputStore::Output(*store));
        if (r.held) {
          PieceOutput out(*r.held, piece.data_size);
          decode_piece(*blob, *lay, *info, piece, out, r);
        }
      }
    } catch (...) {
      r = PieceResult{};
      r.error = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(mu);
    results[i] = std::move(r);
    done[i] = 1;
    --running;
    cv.notify_all();
  }

  // A helper: claims and runs pieces while there are any to claim.
  void help() {
    std::unique_lock<std::mutex> lk(mu);
    while (claimable()) {
      const size_t i = next++;
      ++running;
      lk.unlock();
      run(i);
      lk.lock();
    }
    --helpers;
  }

  // Waits for piece i, running it here when nobody has claimed it.
  void await(size_t i) {
    std::unique_lock<std::mutex> lk(mu);
    while (!done[i]) {
      if (next == i) {
        ++next;
        ++running;
        lk.unlock();
        run(i);
        return;
      }
      cv.wait(lk);
    }
  }

  // The caller has taken n pieces: helpers for what can now be claimed.
  static void advance(const std::shared_ptr<PieceRun>& self, size_t n, WorkerPool& pool) {
    size_t add = 0;
    {
      std::lock_guard<std::mutex> lk(self->mu);
      self->taken = n;
      const size_t open = std::min(self->count, self->taken + self->ahead()) - std::min(self->next, self->count);
      while (self->helpers < pool.threads() && self->helpers < open) {
        ++self->helpers;
        ++add;
      }
    }
    size_t posted = 0;
    try {
      for (; posted < add; ++posted) pool.post([self] { self->help(); });
    } catch (const std::bad_alloc&) {
      // Fewer helpers (no memory to queue them): the caller runs the rest.
      std::lock_guard<std::mutex> lk(self->mu);
      self->helpers -= add - posted;
    }
  }

  // No more claims; returns when every claimed piece is done.
  void end() {
    std::unique_lock<std::mutex> lk(mu);
    stop = true;
    cv.wait(lk, [&] { return running == 0; });
  }
};

enum class AtOnce : int { done, fallback, write_failed };

// The standard decoding of a payload in pieces on the workers, their data
// passed on in order: the bytes, count and outcome of the decoding in order
// whenever that succeeds.  The pieces' CRC-16 registers are combined in
// order, the data hashed in order.  A sink that takes its bytes out of
// order (a file) gets each piece's data from the worker that decoded it and
// is read back for the digest, so that no data waits in memory; otherwise a
// piece's data is held until its turn in an OutputStore, within its memory
// budget and beyond it in a temporary file.  Anything else than success (a
// codeword that does not decode, a check that fails, trailers that do not
// tile the payload) gives fallback with the sink restarted, and the decoding
// in order decides, with its messages and candidates.
AtOnce decode_pieces_at_once(ByteSource& blob, const EntryBlobInfo& info, const PayloadLayout& lay, ByteSink& data,
                             bool in_place, int* corrected, uint64_t* data_size) {
  std::vector<Piece> pieces;
  if (!find_pieces(blob, info, lay, pieces)) return AtOnce::fallback;
  WorkerPool& pool = worker_pool();
  auto run = std::make_shared<PieceRun>();
  run->blob = &blob;
  run->lay = &lay;
  run->info = &info;
  run->pieces = &pieces;
  // One chunk being filled per worker and the caller, and a few queued for
  // the writer.
  std::optional<PlaceWriter> writer;
  if (in_place) writer.emplace(data, pieces.size(), pool.threads() + 1 + 4);
  run->writer = in_place ? &*writer : nullptr;
  if (!in_place) {
    const HeldBudget budget = held_budget();
    run->store = std::make_unique<OutputStore>(budget.piece_size, budget.memory_pieces);
  }
  run->count = pieces.size();
  // Claims ahead keep the workers busy while the caller hashes; they cost
  // no memory in place, and held data beyond the store's budget waits in
  // its temporary file.  Without one, held data is in memory after all:
  // one piece per worker and one more.
  run->window = (in_place ? 4 : 2) * (pool.threads() + 1);
  run->memory_window = pool.threads() + 1;
  run->results.resize(pieces.size());
  run->done.assign(pieces.size(), 0);
  struct Ender {
    PieceRun& r;
    ~Ender() { r.end(); }
  } ender{*run};
  // The pieces taken show as progress until the entry is finished.
  struct Unnote {
    int64_t noted = 0;
    ~Unnote() { progress_note(-noted); }
  } unnote;

  uint16_t crc = 0xFFFF;
  Sha256 sha;
  int64_t fixed = 0;
  uint64_t total = 0;
  bool wrote = in_place, failed = false;
  std::vector<uint8_t> back(in_place ? STREAM_CHUNK : 0);
  PieceRun::advance(run, 0, pool);
  for (size_t i = 0; i < pieces.size() && !failed; ++i) {
    run->await(i);
    PieceResult r = std::move(run->results[i]);
    if (r.error) std::rethrow_exception(r.error);
    const Piece& piece = pieces[i];
    if (writer) {
      const int e = writer->settle(i);
      if (e != 0) {
        r.ok = false;
        r.write_error = e;
      }
    }
    if (!r.ok) {
      if (r.write_error != 0) {
        errno = r.write_error;
        return AtOnce::write_failed;
      }
      failed = true;
      break;
    }
    crc = static_cast<uint16_t>(crc16_zeros(crc, piece.size) ^ r.crc);
    if (in_place) {
      for (uint64_t at = piece.data_offset, left = piece.data_size; left > 0 && !failed;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, back.size()));
        failed = data.read_back(at, back.data(), n) != static_cast<int64_t>(n);
        if (!failed) sha.update(back.data(), n);
        at += n;
        left -= n;
      }
    } else {
      wrote = true;
      const int e = r.held->drain([&](const uint8_t* p, size_t n) {
        sha.update(p, n);
        return data.write(p, n) == 0 ? 0 : 1;
      });
      if (e > 0) return AtOnce::write_failed;
      // Held data that cannot be read back: the decoding in order decides.
      failed = e != 0;
    }
    fixed += r.fixed;
    total += piece.data_size;
    progress_note(static_cast<int64_t>(piece.size));
    unnote.noted += static_cast<int64_t>(piece.size);
    PieceRun::advance(run, i + 1, pool);
  }
  run->end();
  // Nothing may reach the sink after this: it may be restarted.
  if (writer) writer->finish();
  uint8_t got[32];
  sha.final(got);
  if (!failed && crc == info.crc16 && total <= info.size_limit && std::memcmp(got, info.digest, 32) == 0) {
    if (corrected) *corrected = fixed > INT32_MAX ? INT32_MAX : static_cast<int>(fixed);
    *data_size = total;
    return AtOnce::done;
  }
  if (wrote && data.restart() != 0) return AtOnce::write_failed;
  return AtOnce::fallback;
}

// With workers, a large payload is decoded in pieces on all of them when
// the blob can be read out of order; false when the decoding in order is
// to be used (which then decides), else true with *status.  An entry
// decoded as a job on the pool, beside others, holds no pieces: each such
// entry would hold its own.
bool decoded_at_once(ByteSource& blob, const EntryBlobInfo& info, const BchCode* code, ByteSink& data,
                     int* corrected, uint64_t* data_size, StreamDecodeStatus* status) {
  uint8_t probe;
  if (worker_pool().threads() == 0 || info.payload_size <= DECODE_RANGE || blob.read_at(0, &probe, 1) != 1)
    return false;
  const bool in_place = data.prepare_write_at();
  if (!in_place && on_pool_thread()) return false;
  switch (decode_pieces_at_once(blob, info, layout_of(code), data, in_place, corrected, data_size)) {
    case AtOnce::done:
      *status = StreamDecodeStatus::ok;
      return true;
    case AtOnce::write_failed:
      *status = StreamDecodeStatus::write_failed;
      return true;
    case AtOnce::fallback:
      break;
  }
  if (corrected) *corrected = 0;
  return false;
}

StreamDecodeStatus decode_stream_with_bch(ByteSource& blob, const EntryBlobInfo& info, const BchCode& code,
                                          ByteSink& data, int* corrected, uint64_t* data_size) {
  const uint64_t L = info.payload_size;
  CodewordReader reader(blob, code, L);

  // Standard decoding, and the baseline of the candidates: every codeword
  // decoded, the received data where it does not decode.  The candidates of
  // the codewords that fail are taken on the way.
  bool standard_ok = true;
  int64_t fixed = 0;
  uint16_t standard_crc = 0xFFFF, base_crc = 0xFFFF;
  bool storage_failed = false;
  std::vector<StreamPatch> patches;
  std::vector<uint8_t> found;
  {
    Unpacker up(info.level, L, info.size_limit, data);
    while (reader.more()) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      base_crc = crc16_update(base_crc, reader.data(), reader.len());
      if (ok && standard_ok) {
        fixed += n;
        if (up.add(reader.data(), reader.len()) == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
      }
      if (!ok) {
        standard_ok = false;
        if (info.standard_only) return StreamDecodeStatus::corrupt;
        if (!storage_failed && static_cast<int>(patches.size()) < BCH_MAX_CANDIDATES)
          storage_failed = !add_patches(reader, code, L, patches, found);
      }
    }
    if (standard_ok) {
      if (corrected) *corrected = fixed > INT32_MAX ? INT32_MAX : static_cast<int>(fixed);
      standard_crc = base_crc;
      if (standard_crc == info.crc16) {
        int r = up.finish(info.digest);
        if (r == UNPACK_OK) {
          *data_size = up.size();
          return StreamDecodeStatus::ok;
        }
        if (r == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
      }
    }
  }
  if (info.standard_only) return StreamDecodeStatus::corrupt;
  // Every codeword decoded but the checks failed: the candidates of each
  // codeword in turn, from a second reading.
  if (standard_ok) {
    if (reader.rewind() != 0) return StreamDecodeStatus::read_failed;
    while (reader.more() && !storage_failed && static_cast<int>(patches.size()) < BCH_MAX_CANDIDATES) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      storage_failed = !add_patches(reader, code, L, patches, found);
    }
  }
  if (storage_failed || patches.empty()) {
    if (!standard_ok) return StreamDecodeStatus::corrupt;
    report_crc16_mismatch(info.crc16, standard_crc);
    return StreamDecodeStatus::corrupt;
  }

  uint16_t last_crc = standard_crc;
  for (const StreamPatch& p : patches) {
    last_crc = static_cast<uint16_t>(base_crc ^ crc16_zeros(p.diff_reg, p.tail));
    if (last_crc != info.crc16) continue;
    // The candidate's payload, from the archive once more.
    if (data.restart() != 0) return StreamDecodeStatus::write_failed;
    if (reader.rewind() != 0) return StreamDecodeStatus::read_failed;
    Unpacker up(info.level, L, info.size_limit, data);
    int r = UNPACK_OK;
    while (reader.more() && r == UNPACK_OK) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      const uint8_t* bytes = reader.index() == p.index ? p.data.data() : reader.data();
      r = up.add(bytes, reader.len());
    }
    if (r == UNPACK_OK) r = up.finish(info.digest);
    if (r == UNPACK_OK) {
      *data_size = up.size();
      return StreamDecodeStatus::ok;
    }
    if (r == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
  }
  report_crc16_mismatch(info.crc16, last_crc);
  return StreamDecodeStatus::corrupt;
}

// A blob small enough to be held: the whole-buffer decoding.
StreamDecodeStatus decode_held(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                               uint64_t* data_size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<uint64_t>(info.blob_size, 1)));
  if (!read_exact(blob, bytes.data(), static_cast<size_t>(info.blob_size))) return StreamDecodeStatus::read_failed;
  std::vector<uint8_t> out;
  if (decode_entry_blob(bytes.data(), info.blob_size, info.level, info.has_bch, info.code_id, info.digest,
                        info.payload_size, info.crc16, out, corrected, info.size_limit) != 0)
    return StreamDecodeStatus::corrupt;
  if (data.write(out.data(), out.size()) != 0) return StreamDecodeStatus::write_failed;
  *data_size = out.size();
  return StreamDecodeStatus::ok;
}

}  // namespace

EntryBlobInfo blob_info_of(const EntryRecord& rec) {
  EntryBlobInfo info;
  info.level = rec.level;
  info.has_bch = rec.has_bch();
  info.code_id = rec.code_id();
  info.digest = rec.digest.data();
  info.payload_size = rec.payload_size;
  info.blob_size = rec.stored_size;
  info.crc16 = rec.crc16;
  info.size_limit = rec.original_size;
  return info;
}

StreamDecodeStatus decode_entry_stream(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                       uint64_t* data_size) {
  if (corrected) *corrected = 0;
  uint64_t ignored = 0;
  if (!data_size) data_size = &ignored;
  *data_size = 0;
  StreamDecodeStatus status = StreamDecodeStatus::corrupt;
  if (!info.has_bch) {
    if (info.blob_size == info.payload_size && decoded_at_once(blob, info, nullptr, data, corrected, data_size, &status))
      return status;
    return decode_stream_without_bch(blob, info, data, data_size);
  }
  const BchCode* code = bch_code_by_id(info.code_id);
  if (!code) return StreamDecodeStatus::corrupt;
  const uint64_t protected_size = bch_protected_size(info.payload_size, *code);
  if (protected_size == 0 || protected_size != info.blob_size) return StreamDecodeStatus::corrupt;
  // An empty payload is one codeword of parity alone.
  if (info.payload_size == 0)
    return info.standard_only ? StreamDecodeStatus::corrupt : decode_held(blob, info, data, corrected, data_size);
  if (decoded_at_once(blob, info, code, data, corrected, data_size, &status)) return status;
  return decode_stream_with_bch(blob, info, *code, data, corrected, data_size);
}

}  // namespace ozarn
