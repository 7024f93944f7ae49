// The lzip side of an entry's stored bytes: the dictionary cut, the decoder
// of each thread, whole streams decoded into memory (their members side by
// side on the workers), and the Unpacker that takes a payload piece by
// piece on its way to a sink.
#pragma once

#include <cstdint>
// lzlib.h needs uint8_t declared first.
#include <lzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <vector>

#include "blob/lz_chunk.h"
#include "blob/lz_memory.h"
#include "blob/stream.h"
#include "format/checksum.h"

namespace ozarn {

struct DecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

// Whether SHA-256(data[0, size)) is digest (32 bytes).
bool digest_matches(const uint8_t* data, uint64_t size, const uint8_t* digest);
// size_limit bounds the decompressed output (the entry's original size is
// the natural bound); a member that decodes to more fails.
inline constexpr uint64_t NO_SIZE_LIMIT = UINT64_MAX;

// An lzip stream decoded into out, its members side by side on the workers
// when the trailers cut it into several: 0 or -1.
int lz_decompress(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t size_limit = NO_SIZE_LIMIT);
// true with data when the (decompressed, or at level 0 copied) payload
// matches digest.
bool unpack_payload(const uint8_t* payload, uint64_t size, int level, const uint8_t* digest, std::vector<uint8_t>& data,
                    uint64_t size_limit = NO_SIZE_LIMIT);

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
int cut_dictionary(const uint8_t* head, uint64_t size, uint64_t size_limit);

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
    return digest && std::memcmp(got, digest, 32) == 0 ? UNPACK_OK : UNPACK_BAD;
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


}  // namespace ozarn
