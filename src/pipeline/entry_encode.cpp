// Entry encoding: digest of the data, lzip member (kept only when shorter
// than the data), BCH code choice from the payload size, CRC-16 of the
// payload.
#include "pipeline/entry_encode.h"

#include <lzlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "format/checksum.h"

namespace ozarn {

const CompressionLevel COMPRESSION_LEVELS[10] = {
    {0, 0},          {1 << 20, 16}, {3 << 19, 20}, {1 << 21, 24}, {3 << 20, 32},
    {1 << 22, 32},   {1 << 23, 32}, {1 << 24, 32}, {3 << 23, 32}, {1 << 25, 32},
};

namespace {

constexpr size_t LZ_READ_CHUNK = 65536;
constexpr unsigned long long LZ_MEMBER_SIZE = std::numeric_limits<unsigned long long>::max();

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
  if (e && LZ_compress_errno(e) != LZ_ok) {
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
int run_encoder(LZ_Encoder* e, const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t give_up_at) {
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
      int r;
      while ((r = read_some(e, out)) > 0) {
        // One write can release megabytes of output; stop within 64 KiB of
        // the limit so the reserved buffer never has to grow.
        if (out.size() >= give_up_at) return 1;
      }
      if (r < 0) return -1;
      accepted += static_cast<uint64_t>(w);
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
    int r = lz_compress(data, size, level, out.payload, size);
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
  int r = run_encoder(e, data, size, out, give_up_at);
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

int encode_entry_payload(const uint8_t* data, uint64_t size, int level, const EncodeOptions& options,
                         EntryPayload& out) {
  return encode_payload(data, size, nullptr, level, options, out);
}

int encode_entry_payload(std::vector<uint8_t>&& data, int level, const EncodeOptions& options, EntryPayload& out) {
  return encode_payload(data.data(), data.size(), &data, level, options, out);
}

}  // namespace ozarn
