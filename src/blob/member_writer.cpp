#include "blob/member_writer.h"

// lzlib.h needs uint8_t declared first.
#include <lzlib.h>

#include <algorithm>
#include <new>

#include "common/progress.h"
#include "common/worker_pool.h"

namespace ozarn {

namespace {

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

}  // namespace

LZ_Encoder* open_encoder(int level) {
  const CompressionLevel& p = COMPRESSION_LEVELS[level];
  LZ_Encoder* e = LZ_compress_open(static_cast<int>(p.dictionary_size), p.match_len_limit, LZ_MEMBER_SIZE);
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

LZ_Encoder* take_encoder(int level) {
  LZ_Encoder* e = encoder_cache.slot[level];
  encoder_cache.slot[level] = nullptr;
  if (e) {
    if (LZ_compress_restart_member(e, LZ_MEMBER_SIZE) == 0 && LZ_compress_errno(e) == LZ_ok) return e;
    LZ_compress_close(e);
  }
  return open_encoder(level);
}

void close_encoder(LZ_Encoder* e) { LZ_compress_close(e); }

void give_back_encoder(int level, LZ_Encoder* e) {
  if (encoder_cache.slot[level]) LZ_compress_close(encoder_cache.slot[level]);
  encoder_cache.slot[level] = e;
}

namespace {

// Appends what the encoder has ready; the count read, or -1.
int read_some(LZ_Encoder* e, std::vector<uint8_t>& out) {
  uint8_t buf[LZ_IO_CHUNK];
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
  uint8_t buf[LZ_IO_CHUNK];
  while (LZ_compress_finished(e) != 1) {
    if (LZ_compress_read(e, buf, static_cast<int>(sizeof buf)) <= 0) return false;
  }
  return true;
}

}  // namespace

int lz_compress(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out, uint64_t give_up_at) {
  out.clear();
  if (level < 1 || level > 9) return -1;
  LZ_Encoder* e = take_encoder(level);
  if (!e) return -1;
  // Reserve up front so that growing never copies (untouched capacity costs
  // no memory); bounded by the point where the member would be given up.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(give_up_at, size + size / 64 + 1024) + LZ_IO_CHUNK));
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

int lz_compress_payload(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out,
                        uint64_t give_up_at) {
  const uint64_t split = lz_member_split_size(level, size);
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
    status[i] = lz_compress(data + off, len, level, members[i], len + len / 16 + LZ_IO_CHUNK);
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

}  // namespace ozarn
