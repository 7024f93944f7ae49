#include "blob/lz_unpack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/progress.h"
#include "blob/lz_members.h"
#include "common/worker_pool.h"

namespace ozarn {

namespace {

constexpr size_t GROW_FIRST = 4096;
// An output this many times the member's size is reserved at once when the
// caller's limit allows it; larger outputs grow by doubling as they appear,
// so a member can never make us allocate more than it actually produces.
constexpr uint64_t RESERVE_RATIO = 16;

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

}  // namespace

bool digest_matches(const uint8_t* data, uint64_t size, const uint8_t* digest) {
  uint8_t got[32];
  sha256(data, static_cast<size_t>(size), got);
  return std::memcmp(got, digest, 32) == 0;
}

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

}  // namespace

int lz_decompress(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t size_limit) {
  // Members decode independently into their own part of the output, on the
  // workers.  Should any of them fail, the whole stream is decoded in order
  // instead, so the outcome is always that of one decoder.
  // The output is allocated up front from what the trailers say, so only
  // when that is no more than the single decoder would reserve at once.
  std::vector<LzMember> members;
  LzMemberBounds bounds;
  const uint64_t reserve_bound = size <= UINT64_MAX / RESERVE_RATIO ? size * RESERVE_RATIO : UINT64_MAX;
  bounds.size_limit = std::min(size_limit, reserve_bound);
  if (find_lz_members(data, size, bounds, members)) {
    bool ok = true;
    try {
      out.clear();
      out.resize(static_cast<size_t>(members.back().data_offset + members.back().data_size));
      std::vector<char> good(members.size(), 0);
      parallel_for(members.size(), [&](size_t i) {
        std::vector<uint8_t> part;
        const LzMember& m = members[i];
        if (lz_decompress_stream(data + m.offset, m.size, part, m.data_size) != 0 || part.size() != m.data_size)
          return;
        if (!part.empty()) std::memcpy(out.data() + m.data_offset, part.data(), part.size());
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


}  // namespace ozarn
