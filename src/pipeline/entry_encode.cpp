// Entry encoding: digest of the data, lzip member (kept only when shorter
// than the data), BCH code choice from the payload size, CRC-16 of the
// payload.
#include "pipeline/entry_encode.h"

#include <lzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "bch/encode.h"
#include "bch/gf.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/output_store.h"

namespace ozarn {

const CompressionLevel COMPRESSION_LEVELS[10] = {
    {0, 0},          {1 << 20, 16}, {3 << 19, 20}, {1 << 21, 24}, {3 << 20, 32},
    {1 << 22, 32},   {1 << 23, 32}, {1 << 24, 32}, {3 << 23, 32}, {1 << 25, 32},
};

namespace {

constexpr size_t LZ_READ_CHUNK = 65536;
constexpr uint64_t MIN_MEMBER_SPLIT = uint64_t{32} << 20;
// Payloads up to this size get their parity in one piece.
constexpr uint64_t PROTECT_RANGE = uint64_t{4} << 20;
constexpr size_t STREAM_READ_CHUNK = size_t{1} << 20;
constexpr unsigned long long LZ_MEMBER_SIZE = std::numeric_limits<unsigned long long>::max();
// The members of a large file: each worker reads its member in pieces of
// this size, and may run this many members per worker ahead of the one the
// writer waits for.
constexpr size_t MEMBER_READ_CHUNK = size_t{256} << 10;
constexpr uint64_t MEMBERS_AHEAD_PER_WORKER = 2;
// Their compressed output waiting for the writer, all workers together:
// pieces of this size, at most this much of it in memory.
constexpr size_t HELD_PIECE = size_t{1} << 20;
constexpr uint64_t HELD_IN_MEMORY = uint64_t{16} << 20;

// An lzlib encoder costs milliseconds to set up (its dictionary and match
// tables), which would dominate archives of many small files.  Each thread
// keeps one finished encoder per level and starts a new member on it; a
// restarted member is byte-identical to one from a fresh encoder.  The
// cache belongs to the thread, so encoding shares nothing between threads.
struct EncoderCache {
  LZ_Encoder* slot[10] = {};
  ~EncoderCache() {
    for (LZ_Encoder*& e : slot)
      if (e) LZ_compress_close(e);
  }
};
thread_local EncoderCache encoder_cache;

LZ_Encoder* take_encoder(int level) {
  LZ_Encoder* e = encoder_cache.slot[level];
  encoder_cache.slot[level] = nullptr;
  if (e) {
    if (LZ_compress_restart_member(e, LZ_MEMBER_SIZE) == 0 && LZ_compress_errno(e) == LZ_ok) return e;
    LZ_compress_close(e);
  }
  const CompressionLevel& p = COMPRESSION_LEVELS[level];
  e = LZ_compress_open(static_cast<int>(p.dictionary_size), p.match_len_limit, LZ_MEMBER_SIZE);
  if (!e || LZ_compress_errno(e) == LZ_mem_error) {
    if (e) LZ_compress_close(e);
    throw std::bad_alloc();
  }
  if (LZ_compress_errno(e) != LZ_ok) {
    LZ_compress_close(e);
    e = nullptr;
  }
  return e;
}

void give_back_encoder(int level, LZ_Encoder* e) {
  if (encoder_cache.slot[level]) LZ_compress_close(encoder_cache.slot[level]);
  encoder_cache.slot[level] = e;
}

// Appends what the encoder has ready; the count read, or -1.
int read_some(LZ_Encoder* e, std::vector<uint8_t>& out) {
  uint8_t buf[LZ_READ_CHUNK];
  int r = LZ_compress_read(e, buf, static_cast<int>(sizeof buf));
  if (r > 0) out.insert(out.end(), buf, buf + r);
  return r;
}

// 0 finished member, 1 output reached give_up_at (the encoder is then
// mid-member and must not be reused), -1 lzlib failure.
// The bytes compressed so far show as progress; noted says how many.
int run_encoder(LZ_Encoder* e, const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t give_up_at,
                uint64_t& noted) {
  noted = 0;
  auto note = [&] {
    const uint64_t in = static_cast<uint64_t>(LZ_compress_data_position(e));
    if (in > noted) progress_note(static_cast<int64_t>(in - noted));
    noted = std::max(noted, in);
  };
  uint64_t accepted = 0;
  while (accepted < size) {
    int ws = LZ_compress_write_size(e);
    if (ws <= 0) {
      if (read_some(e, out) <= 0) return -1;
    } else {
      uint64_t left = size - accepted;
      int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(ws), left));
      int w = LZ_compress_write(e, data + accepted, n);
      if (w < 0) return -1;
      accepted += static_cast<uint64_t>(w);
      int r;
      while ((r = read_some(e, out)) > 0) {
        note();
        // One write can release megabytes of output; stop within 64 KiB of
        // the limit so the reserved buffer never has to grow.
        if (out.size() >= give_up_at) return 1;
      }
      if (r < 0) return -1;
    }
    if (out.size() >= give_up_at) return 1;
  }
  if (LZ_compress_finish(e) < 0) return -1;
  for (;;) {
    int r = read_some(e, out);
    if (r < 0) return -1;
    if (out.size() >= give_up_at) return 1;
    if (r > 0 && LZ_compress_finished(e) == 1) break;
    if (r == 0) {
      if (LZ_compress_finished(e) == 1) break;
      return -1;
    }
  }
  return 0;
}

// Ends a member given up half-way (cheaply: the rest of the data is never
// fed) so that the encoder can start the next one.
bool finish_discarding(LZ_Encoder* e) {
  if (LZ_compress_finish(e) < 0) return false;
  uint8_t buf[LZ_READ_CHUNK];
  while (LZ_compress_finished(e) != 1) {
    if (LZ_compress_read(e, buf, static_cast<int>(sizeof buf)) <= 0) return false;
  }
  return true;
}

const BchCode* largest_code_of_t(int t) {
  for (uint32_t id = 1; id <= static_cast<uint32_t>(BCH_CODE_COUNT); ++id) {
    const BchCode* c = bch_code_by_id(id);
    if (c && c->m == 22 && c->t == t) return c;
  }
  return nullptr;
}

// Shared by both forms of encode_entry_payload; movable, when given, owns
// data and becomes the payload when the data is stored.
int encode_payload(const uint8_t* data, uint64_t size, std::vector<uint8_t>* movable, int level,
                   const EncodeOptions& options, EntryPayload& out) {
  sha256(data, static_cast<size_t>(size), out.digest.data());
  out.payload.clear();
  out.level_used = 0;
  bool compressed = false;
  if (level >= 1 && level <= 9) {
    // A member that reaches the data's length will be discarded anyway;
    // stopping there keeps memory and time bounded for incompressible data.
    int r = lz_compress_payload(data, size, level, out.payload, size);
    if (r < 0) return -1;
    if (r == 0 && out.payload.size() < size) {
      compressed = true;
      out.level_used = level;
      if (out.payload.capacity() > 2 * out.payload.size() + LZ_READ_CHUNK) out.payload.shrink_to_fit();
    }
  }
  if (!compressed) {
    if (movable) {
      out.payload = std::move(*movable);
    } else {
      out.payload.assign(data, data + size);
    }
  }
  if (options.pinned) {
    out.code = options.pinned;
  } else if (options.t == 0) {
    out.code = nullptr;
  } else {
    out.code = bch_pick_code(out.payload.size(), options.t);
    if (!out.code) out.code = largest_code_of_t(options.t);
    if (!out.code) return -1;
  }
  out.crc16 = crc16(out.payload.data(), out.payload.size());
  return 0;
}

}  // namespace

int lz_compress(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out, uint64_t give_up_at) {
  out.clear();
  if (level < 1 || level > 9) return -1;
  LZ_Encoder* e = take_encoder(level);
  if (!e) return -1;
  // Reserve up front so that growing never copies (untouched capacity costs
  // no memory); bounded by the point where the member would be given up.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(give_up_at, size + size / 64 + 1024) + LZ_READ_CHUNK));
  uint64_t fed = 0;
  int r = run_encoder(e, data, size, out, give_up_at, fed);
  progress_note(-static_cast<int64_t>(fed));  // the entry counts once it is written
  if (r == 1 && !finish_discarding(e)) r = -1;
  // After an input as large as the dictionary the encoder has touched all
  // its tables; keeping it would only add to the memory held while the blob
  // is built, and opening a new one is cheap beside such an input.
  if (r >= 0 && size < COMPRESSION_LEVELS[level].dictionary_size) {
    give_back_encoder(level, e);
  } else {
    LZ_compress_close(e);
  }
  if (r != 0) {
    out.clear();
    out.shrink_to_fit();
  }
  return r;
}

uint64_t lz_member_split_size(int level) {
  if (level < 1 || level > 9) return UINT64_MAX;
  return std::max<uint64_t>(MIN_MEMBER_SPLIT, 2 * uint64_t{COMPRESSION_LEVELS[level].dictionary_size});
}

int lz_compress_payload(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out,
                        uint64_t give_up_at) {
  const uint64_t split = lz_member_split_size(level);
  if (size <= split) return lz_compress(data, size, level, out, give_up_at);
  out.clear();
  const size_t count = static_cast<size_t>((size + split - 1) / split);
  std::vector<std::vector<uint8_t>> members(count);
  std::vector<int> status(count, 0);
  parallel_for(count, [&](size_t i) {
    const uint64_t off = uint64_t{i} * split;
    const uint64_t len = std::min(split, size - off);
    // A member may come out a little longer than its data (incompressible
    // parts) and still leave the stream shorter than the payload.
    status[i] = lz_compress(data + off, len, level, members[i], len + len / 16 + LZ_READ_CHUNK);
  });
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (status[i] < 0) return -1;
    if (status[i] == 1) return 1;
    total += members[i].size();
  }
  if (total >= give_up_at) return 1;
  out.reserve(static_cast<size_t>(total));
  for (std::vector<uint8_t>& m : members) {
    out.insert(out.end(), m.begin(), m.end());
    std::vector<uint8_t>().swap(m);
  }
  return 0;
}

uint64_t protect_payload(const uint8_t* payload, uint64_t size, const BchCode& code, uint8_t* dst) {
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  if (size <= PROTECT_RANGE || k == 0) return bch_encode_blob(payload, size, code, dst);
  // Whole codewords per range: each range is a blob of its own whose bytes
  // are exactly that part of the whole blob.
  const uint64_t per_range = (PROTECT_RANGE + k - 1) / k * k;
  const size_t ranges = static_cast<size_t>((size + per_range - 1) / per_range);
  std::vector<uint64_t> written(ranges, 0);
  parallel_for(ranges, [&](size_t i) {
    const uint64_t off = uint64_t{i} * per_range;
    const uint64_t len = std::min(per_range, size - off);
    written[i] = bch_encode_blob(payload + off, len, code, dst + off / k * (k + p));
  });
  uint64_t total = 0;
  for (uint64_t w : written) {
    if (w == 0) return 0;
    total += w;
  }
  return total;
}

int encode_entry_payload(const uint8_t* data, uint64_t size, int level, const EncodeOptions& options,
                         EntryPayload& out) {
  return encode_payload(data, size, nullptr, level, options, out);
}

int encode_entry_payload(std::vector<uint8_t>&& data, int level, const EncodeOptions& options, EntryPayload& out) {
  return encode_payload(data.data(), data.size(), &data, level, options, out);
}

namespace {

// The payload of a streamed entry on its way to the blob sink: CRC-16,
// the code decision, and the parity codeword by codeword.
class BlobWriter : public ByteSink {
 public:
  BlobWriter(const EncodeOptions& options, ByteSink& sink) : sink_(sink) {
    if (options.pinned) {
      use_code(options.pinned);
    } else if (options.t == 0) {
      decided_ = true;
    } else {
      t_ = options.t;
      // Every payload longer than this codeword's data gets this code.
      fallback_ = largest_code_of_t(t_);
      valid_ = fallback_ != nullptr;
      if (valid_) held_.reserve(static_cast<size_t>(bch_data_bytes(*fallback_)));
    }
  }
  bool valid() const { return valid_; }

  int write(const uint8_t* p, size_t n) override { return add(p, n); }
  int restart() override { return -1; }

  // 0, or -1 when the sink fails.
  int add(const uint8_t* p, size_t n) {
    crc_ = crc16_update(crc_, p, n);
    size_ += n;
    if (!decided_) {
      const size_t limit = static_cast<size_t>(bch_data_bytes(*fallback_));
      const size_t take = std::min(n, limit - held_.size());
      held_.insert(held_.end(), p, p + take);
      p += take;
      n -= take;
      if (n == 0) return 0;
      // Longer than any single codeword of t: the code is now fixed.
      decide(fallback_);
    }
    if (!code_) {
      stored_ += n;
      return sink_.write(p, n);
    }
    while (n > 0) {
      const size_t take = std::min(n, static_cast<size_t>(k_) - fill_);
      std::memcpy(word_.data() + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == k_ && emit() != 0) return -1;
    }
    return 0;
  }

  // Ends the payload: 0, or -1 when the sink fails or no code fits.
  int finish() {
    if (!decided_) {
      const BchCode* c = bch_pick_code(size_, t_);
      decide(c ? c : fallback_);
    }
    if (code_ && (fill_ > 0 || size_ == 0)) return emit();
    return 0;
  }

  const BchCode* code() const { return code_; }
  uint16_t crc16() const { return crc_; }
  uint64_t payload_size() const { return size_; }
  uint64_t stored_size() const { return stored_; }

 private:
  void use_code(const BchCode* c) {
    decided_ = true;
    code_ = c;
    enc_ = bch_encoder_for(*c);
    valid_ = enc_ != nullptr;
    k_ = bch_data_bytes(*c);
    p_ = bch_parity_bytes(*c);
    word_.resize(static_cast<size_t>(k_ + p_));
  }
  // The code is known: what was held becomes the start of the first codeword.
  void decide(const BchCode* c) {
    use_code(c);
    if (!valid_) return;
    if (code_) {
      std::memcpy(word_.data(), held_.data(), held_.size());
      fill_ = held_.size();
    }
    std::vector<uint8_t>().swap(held_);
  }
  // Writes the codeword of the fill_ data bytes held.
  int emit() {
    if (!valid_) return -1;
    if (fill_ == 0)
      std::memset(word_.data(), 0, p_);
    else
      bch_parity(word_.data(), fill_, *enc_, word_.data() + fill_);
    const size_t n = fill_ + static_cast<size_t>(p_);
    fill_ = 0;
    stored_ += n;
    return sink_.write(word_.data(), n);
  }

  ByteSink& sink_;
  bool valid_ = true;
  bool decided_ = false;
  int t_ = 0;
  const BchCode* fallback_ = nullptr;
  const BchCode* code_ = nullptr;
  const BchEncoder* enc_ = nullptr;
  uint64_t k_ = 0, p_ = 0;
  std::vector<uint8_t> held_;  // the payload while no code is decided
  std::vector<uint8_t> word_;  // codeword being filled: k data bytes, then room for the parity
  size_t fill_ = 0;
  uint16_t crc_ = 0xFFFF;
  uint64_t size_ = 0, stored_ = 0;
};

enum StreamStep : int { STEP_OK = 0, STEP_GAVE_UP = 1, STEP_LZ_FAILED = -1, STEP_SINK_FAILED = -2 };

// The compressed side of a streamed entry: the lzlib calls of run_encoder,
// each output piece passed to the blob writer as it appears.
class MemberStream {
 public:
  MemberStream(LZ_Encoder* e, ByteSink& w) : e_(e), w_(w) {}
  MemberStream(const MemberStream&) = delete;
  MemberStream& operator=(const MemberStream&) = delete;
  uint64_t produced() const { return produced_; }

  StreamStep feed(const uint8_t* data, size_t size, uint64_t give_up_at) {
    size_t accepted = 0;
    while (accepted < size) {
      int ws = LZ_compress_write_size(e_);
      if (ws <= 0) {
        int r = pass_some();
        if (r == 0) return STEP_LZ_FAILED;
        if (r < 0) return static_cast<StreamStep>(r);
      } else {
        int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(ws), size - accepted));
        int w = LZ_compress_write(e_, data + accepted, n);
        if (w < 0) return STEP_LZ_FAILED;
        int r;
        while ((r = pass_some()) > 0)
          if (produced_ >= give_up_at) return STEP_GAVE_UP;
        if (r < 0) return static_cast<StreamStep>(r);
        accepted += static_cast<size_t>(w);
      }
      if (produced_ >= give_up_at) return STEP_GAVE_UP;
    }
    return STEP_OK;
  }

  StreamStep finish(uint64_t give_up_at) {
    if (LZ_compress_finish(e_) < 0) return STEP_LZ_FAILED;
    for (;;) {
      int r = pass_some();
      if (r < 0) return static_cast<StreamStep>(r);
      if (produced_ >= give_up_at) return STEP_GAVE_UP;
      if (LZ_compress_finished(e_) == 1) return STEP_OK;
      if (r == 0) return STEP_LZ_FAILED;
    }
  }

 private:
  // The count passed on (0 when nothing was ready), or a negative StreamStep.
  int pass_some() {
    int r = LZ_compress_read(e_, buf_, static_cast<int>(sizeof buf_));
    if (r < 0) return STEP_LZ_FAILED;
    if (r > 0) {
      if (w_.write(buf_, static_cast<size_t>(r)) != 0) return STEP_SINK_FAILED;
      produced_ += static_cast<uint64_t>(r);
    }
    return r;
  }

  LZ_Encoder* e_;
  ByteSink& w_;
  uint64_t produced_ = 0;
  uint8_t buf_[LZ_READ_CHUNK];
};

void fill_streamed(const BlobWriter& w, StreamedEntry& out) {
  out.code = w.code();
  out.crc16 = w.crc16();
  out.payload_size = w.payload_size();
  out.stored_size = w.stored_size();
}

// A file's data in pieces, each hashed and counted as it is read.
struct HashedReader {
  explicit HashedReader(ByteSource& d) : data(d) {}
  ByteSource& data;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(STREAM_READ_CHUNK);
  Sha256 sha;
  uint64_t total = 0;
  // The count read into chunk (at most limit), 0 at the end, -1 on a read
  // error.
  int64_t next(size_t limit = SIZE_MAX) {
    int64_t n = data.read(chunk.data(), std::min(limit, chunk.size()));
    if (n > 0) {
      sha.update(chunk.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
    }
    return n;
  }
};

// The data read once more (or for the first time at level 0) and written
// as a stored payload.  With expect, the reading must match it.
StreamEncodeStatus store_stream(ByteSource& data, const EncodeOptions& options, ByteSink& blob,
                                const StreamedEntry* expect, StreamedEntry& out) {
  BlobWriter w(options, blob);
  if (!w.valid()) return StreamEncodeStatus::encode_failed;
  HashedReader in(data);
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return StreamEncodeStatus::read_failed;
    if (w.add(in.chunk.data(), static_cast<size_t>(n)) != 0) return StreamEncodeStatus::write_failed;
  }
  if (w.finish() != 0) return w.valid() ? StreamEncodeStatus::write_failed : StreamEncodeStatus::encode_failed;
  in.sha.final(out.digest.data());
  if (expect && (in.total != expect->data_size || out.digest != expect->digest)) return StreamEncodeStatus::changed;
  out.level_used = 0;
  out.data_size = in.total;
  fill_streamed(w, out);
  return StreamEncodeStatus::ok;
}

struct EncoderCloser {
  void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};


}  // namespace

namespace {

enum class FirstReading { done, fallback, read_failed, encode_failed, write_failed };

// A member of len bytes that has grown to out bytes is given up.
bool member_too_long(uint64_t len, uint64_t out) { return out >= len + len / 16 + LZ_READ_CHUNK; }

// The first reading of a file at level 1..9, one member after the other:
// the digest in first, the member stream in w, kept when it is shorter than
// the data.
FirstReading read_compressing(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                              StreamedEntry& first, bool& kept) {
  kept = false;
  // A large input has touched all of an encoder's tables: it is closed
  // afterwards rather than kept for the next entry.
  std::unique_ptr<LZ_Encoder, EncoderCloser> e(take_encoder(level));
  if (!e) return FirstReading::encode_failed;
  MemberStream member(e.get(), w);
  HashedReader in(data);
  // Data above the split size becomes one member per split-size piece,
  // each given up on its own when it grows past its data by a sixteenth
  // and 64 KiB (lz_compress_payload).
  const uint64_t split = lz_member_split_size(level);
  uint64_t member_in = 0, member_start = 0;
  bool several = false;
  StreamStep r = STEP_OK;
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return FirstReading::read_failed;
    const uint8_t* p = in.chunk.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0 && r == STEP_OK) {
      if (member_in == split) {
        // More data after a full member: that member ends, the next begins.
        r = member.finish(std::max(expected_size, in.total));
        if (r != STEP_OK) break;
        if (member_too_long(split, member.produced() - member_start)) {
          r = STEP_GAVE_UP;
          break;
        }
        if (LZ_compress_restart_member(e.get(), LZ_MEMBER_SIZE) != 0 || LZ_compress_errno(e.get()) != LZ_ok)
          return FirstReading::encode_failed;
        member_in = 0;
        member_start = member.produced();
        several = true;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, split - member_in));
      r = member.feed(p, take, std::max(expected_size, in.total));
      member_in += take;
      p += take;
      left -= take;
    }
    if (r == STEP_LZ_FAILED) return FirstReading::encode_failed;
    if (r == STEP_SINK_FAILED) return FirstReading::write_failed;
  }
  if (r == STEP_OK) {
    r = member.finish(in.total);
    if (r == STEP_LZ_FAILED) return FirstReading::encode_failed;
    if (r == STEP_SINK_FAILED) return FirstReading::write_failed;
    kept = r == STEP_OK && member.produced() < in.total &&
           !(several && member_too_long(member_in, member.produced() - member_start));
  }
  in.sha.final(first.digest.data());
  first.data_size = in.total;
  return FirstReading::done;
}

// One member of a large file compressed on a worker, read by itself from
// the source: status 0, 1 when it grew too long (given up), -1 when lzlib
// or the reading failed or the run was stopped; the member's bytes in out;
// the digest of the bytes it read.
struct MemberJob {
  explicit MemberJob(OutputStore& store) : out(store) {}
  bool done = false;  // guarded by the run's mutex
  int status = 0;
  OutputStore::Output out;
  std::array<uint8_t, 32> digest{};
  uint64_t read = 0;
  ProgressShare shown;  // the bytes compressed, until the writer takes the member
};

// The encoder e (fresh or just restarted) compresses len bytes from offset
// into j; chunk is the reading buffer.
void compress_member(ByteSource& src, uint64_t offset, uint64_t len, LZ_Encoder* e, const std::atomic<bool>& stop,
                     std::vector<uint8_t>& chunk, MemberJob& j) {
  MemberStream m(e, j.out);
  const uint64_t give_up = len + len / 16 + LZ_READ_CHUNK;
  Sha256 sha;
  StreamStep r = STEP_OK;
  while (j.read < len && r == STEP_OK) {
    if (stop.load(std::memory_order_relaxed)) {
      r = STEP_LZ_FAILED;
      break;
    }
    const int64_t n = src.read_at(offset + j.read, chunk.data(),
                                  static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - j.read)));
    if (n < 0) r = STEP_LZ_FAILED;
    if (n <= 0) break;  // shorter than it was: the comparison with the writer's reading tells
    sha.update(chunk.data(), static_cast<size_t>(n));
    j.read += static_cast<uint64_t>(n);
    r = m.feed(chunk.data(), static_cast<size_t>(n), give_up);
    j.shown.reach(j.read);
  }
  if (r == STEP_OK) r = m.finish(give_up);
  sha.final(j.digest.data());
  j.status = r == STEP_OK ? 0 : r == STEP_GAVE_UP ? 1 : -1;
}

// The members of one large file compressed on the workers ahead of the
// writer, which takes them in order with next().  Each worker keeps
// compressing the next member not yet started while the writer waits for
// an older one, up to MEMBERS_AHEAD_PER_WORKER members per worker past the
// one the writer waits for; their output waits in an OutputStore, so memory
// stays bounded however long the members come out.  Each worker keeps its
// encoder from member to member (a restarted member is byte-identical to
// one from a fresh encoder).
class MemberRun {
 public:
  MemberRun(ByteSource& data, uint64_t size, int level) : s_(std::make_shared<Shared>(data, size, level)) {
    const uint64_t lanes = std::min<uint64_t>(std::max(1u, worker_pool().threads()), s_->count);
    s_->ahead = lanes * MEMBERS_AHEAD_PER_WORKER;
    s_->lanes = static_cast<unsigned>(lanes);
    for (uint64_t i = 0; i < lanes; ++i) {
      std::shared_ptr<Shared> s = s_;
      worker_pool().post([s] { lane(*s); });
    }
  }
  // Stops the members still being compressed and waits until no worker
  // touches the source any more.
  ~MemberRun() {
    stop();
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->lanes == 0; });
  }
  MemberRun(const MemberRun&) = delete;
  MemberRun& operator=(const MemberRun&) = delete;

  void stop() {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->stop = true;
    s_->stopping.store(true, std::memory_order_relaxed);
    s_->cv.notify_all();
  }

  // The next member in order (at most one call per member), once it is
  // done; null when the run failed for want of memory.
  std::unique_ptr<MemberJob> next() {
    std::unique_lock<std::mutex> lk(s_->mu);
    auto ready = [&] { return !s_->started.empty() && s_->started.front()->done; };
    s_->cv.wait(lk, [&] { return s_->failed || ready(); });
    if (!ready()) return nullptr;
    std::unique_ptr<MemberJob> j = std::move(s_->started.front());
    s_->started.pop_front();
    ++s_->head;
    s_->cv.notify_all();
    return j;
  }

 private:
  struct Shared {
    Shared(ByteSource& d, uint64_t size, int lv)
        : data(d), size(size), level(lv), split(lz_member_split_size(lv)), count((size + split - 1) / split) {}
    ByteSource& data;
    const uint64_t size;
    const int level;
    const uint64_t split, count;
    OutputStore store{HELD_PIECE, static_cast<size_t>(HELD_IN_MEMORY / HELD_PIECE)};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<MemberJob>> started;  // members head .. next - 1, in order
    uint64_t head = 0, next = 0, ahead = 1;
    unsigned lanes = 0;
    bool stop = false;
    bool failed = false;
    std::atomic<bool> stopping{false};  // stop, seen by members being compressed
  };

  // A worker's part: the next member not yet started, as long as there is
  // one within reach of the writer.  Out of memory, the run fails and the
  // writer falls back to the reading in order.
  static void lane(Shared& s) {
    std::unique_ptr<LZ_Encoder, EncoderCloser> e;
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    try {
      std::vector<uint8_t> chunk(MEMBER_READ_CHUNK);
      lk.lock();
      for (;;) {
        s.cv.wait(lk, [&] { return s.stop || s.next >= s.count || s.next < s.head + s.ahead; });
        if (s.stop || s.next >= s.count) break;
        s.started.push_back(std::make_unique<MemberJob>(s.store));
        MemberJob& j = *s.started.back();
        const uint64_t off = s.next++ * s.split;
        lk.unlock();
        if (e && (LZ_compress_restart_member(e.get(), LZ_MEMBER_SIZE) != 0 || LZ_compress_errno(e.get()) != LZ_ok))
          e.reset();
        if (!e) e.reset(take_encoder(s.level));
        if (e) {
          compress_member(s.data, off, std::min(s.split, s.size - off), e.get(), s.stopping, chunk, j);
        } else {
          j.status = -1;
        }
        if (j.status != 0) e.reset();  // left mid-member: never restarted
        lk.lock();
        j.done = true;
        s.cv.notify_all();
      }
    } catch (const std::bad_alloc&) {
      if (!lk.owns_lock()) lk.lock();
      s.failed = true;
    }
    lk.unlock();
    e.reset();
    lk.lock();
    --s.lanes;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
};

// The first reading of a file of several members with the members
// compressed on the workers, each reading its own piece, while this thread
// reads the file in order for the digest and passes the members on in
// order.  Each member must have read the bytes that this reading finds
// there; otherwise (the file changed, or it is not the size it had) or when
// a member's output cannot be read back, fallback: the caller reads it in
// order alone.
FirstReading read_compressing_members(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                                      StreamedEntry& first, bool& kept) {
  kept = false;
  const uint64_t split = lz_member_split_size(level);
  const uint64_t count = (expected_size + split - 1) / split;
  MemberRun run(data, expected_size, level);
  HashedReader in(data);
  uint64_t produced = 0;
  bool gave_up = false;
  for (uint64_t i = 0; i < count && !gave_up; ++i) {
    const uint64_t len = std::min(split, expected_size - i * split);
    // The member's progress is shown by the reading in order from here on.
    std::unique_ptr<MemberJob> j = run.next();
    if (!j) return FirstReading::fallback;
    j->shown.give_back();
    Sha256 piece;
    uint64_t got = 0;
    while (got < len) {
      const int64_t n = in.next(static_cast<size_t>(std::min<uint64_t>(len - got, SIZE_MAX)));
      if (n < 0) return FirstReading::read_failed;
      if (n == 0) break;
      piece.update(in.chunk.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    if (j->status == 1) {
      gave_up = true;
      break;
    }
    std::array<uint8_t, 32> digest{};
    piece.final(digest.data());
    if (j->status < 0 || got != len || j->read != len || j->digest != digest) return FirstReading::fallback;
    const uint64_t size = j->out.size();
    constexpr int WRITE_FAILED = -2;
    const int r = j->out.drain([&w](const uint8_t* p, size_t n) { return w.add(p, n) != 0 ? WRITE_FAILED : 0; });
    if (r == WRITE_FAILED) return FirstReading::write_failed;
    if (r != 0) return FirstReading::fallback;
    produced += size;
    gave_up = produced >= std::max(expected_size, in.total);
  }
  if (gave_up) run.stop();
  // The rest of the data (all of it after giving up) only for the digest;
  // data beyond the expected size means the file grew.
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return FirstReading::read_failed;
    if (!gave_up) return FirstReading::fallback;
  }
  in.sha.final(first.digest.data());
  first.data_size = in.total;
  kept = !gave_up && produced < in.total;
  return FirstReading::done;
}

}  // namespace

StreamEncodeStatus encode_entry_stream(ByteSource& data, uint64_t expected_size, int level,
                                       const EncodeOptions& options, ByteSink& blob, StreamedEntry& out) {
  out = StreamedEntry{};
  if (level < 1 || level > 9) return store_stream(data, options, blob, nullptr, out);

  // First reading: digest and compression, the members on the workers when
  // there are several and the source can be read out of order.
  StreamedEntry first;
  bool kept = false;
  {
    std::optional<BlobWriter> w(std::in_place, options, blob);
    if (!w->valid()) return StreamEncodeStatus::encode_failed;
    uint8_t probe;
    const bool on_workers = worker_pool().threads() > 0 && expected_size > lz_member_split_size(level) &&
                            data.read_at(0, &probe, 1) == 1;
    FirstReading r = on_workers ? read_compressing_members(data, expected_size, level, *w, first, kept)
                                : read_compressing(data, expected_size, level, *w, first, kept);
    if (r == FirstReading::fallback) {
      if (blob.restart() != 0) return StreamEncodeStatus::write_failed;
      if (data.rewind() != 0) return StreamEncodeStatus::read_failed;
      w.emplace(options, blob);
      r = read_compressing(data, expected_size, level, *w, first, kept);
    }
    switch (r) {
      case FirstReading::done:
      case FirstReading::fallback:
        break;
      case FirstReading::read_failed:
        return StreamEncodeStatus::read_failed;
      case FirstReading::encode_failed:
        return StreamEncodeStatus::encode_failed;
      case FirstReading::write_failed:
        return StreamEncodeStatus::write_failed;
    }
    if (kept) {
      if (w->finish() != 0) return StreamEncodeStatus::write_failed;
      first.level_used = level;
      fill_streamed(*w, first);
      out = first;
      return StreamEncodeStatus::ok;
    }
  }
  // Compression did not pay: the entry is stored, from a second reading.
  if (blob.restart() != 0) return StreamEncodeStatus::write_failed;
  if (data.rewind() != 0) return StreamEncodeStatus::read_failed;
  return store_stream(data, options, blob, &first, out);
}

}  // namespace ozarn
