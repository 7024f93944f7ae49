// The parts of a streamed entry's encoding shared by the reading in order
// (entry_encode.cpp) and the members of a large file compressed on the
// workers (encode_members.cpp): the blob writer, the member stream, the
// hashed reader.
#pragma once

#include <cstdint>
// lzlib.h needs uint8_t declared first.
#include <lzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "bch/encode.h"
#include "bch/gf.h"
#include "blob/lz_chunk.h"
#include "blob/member_writer.h"
#include "blob/stream.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

inline constexpr size_t STREAM_READ_CHUNK = size_t{1} << 20;

// The largest catalogue code correcting t errors; null when there is none.
const BchCode* largest_code_of_t(int t);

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

inline void fill_streamed(const BlobWriter& w, StreamedEntry& out) {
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

enum class FirstReading { done, fallback, read_failed, encode_failed, write_failed };

// The first reading of a file of several members with the members
// compressed on the workers (the rest of this comment is at the definition).
FirstReading read_compressing_members(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                                      StreamedEntry& first, bool& kept);

}  // namespace ozarn
