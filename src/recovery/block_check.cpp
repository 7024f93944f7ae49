#include "recovery/block_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "format/checksum.h"

#include "common/progress.h"
#include "common/worker_pool.h"
#include "recovery/io.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"

namespace ozarn {

namespace {

constexpr uint64_t CLASSIFY_PIECE = uint64_t{1} << 20;     // bytes read and hashed by one piece
constexpr uint64_t CLASSIFY_PIECES = 128;                  // pieces between progress notes
constexpr uint64_t CLASSIFY_MEMORY = uint64_t{128} << 20;  // blocks held at once
constexpr uint64_t READ_PART = uint64_t{256} << 10;       // read and hashed at once

}  // namespace

bool RunBuffers::read(uint64_t first, uint64_t count, const std::function<void(uint64_t, const uint8_t*)>& each,
                      const std::function<void(uint64_t, const uint8_t*, uint64_t)>& part) {
  first_ = first, count_ = count;
  std::atomic<bool> ok{true};
  parallel_for((count + per_ - 1) / per_, [&](size_t piece) {
    const uint64_t from = piece * per_, n = std::min(per_, count - from);
    std::vector<uint8_t>& buf = bufs_[piece];
    buf.resize(n * block_);
    // In parts that stay in the core's cache between the copy and part().
    const uint64_t step = part ? READ_PART : buf.size();
    for (uint64_t at = 0; at < buf.size(); at += step) {
      const uint64_t len = std::min(step, buf.size() - at);
      if (!read_padded(fd_, have_, buf.data() + at, len, (first + from) * block_ + at)) {
        ok = false;
        return;
      }
      if (part)
        for (uint64_t o = at; o < at + len;) {
          const uint64_t k = o / block_, to = std::min(at + len, (k + 1) * block_);
          part(first + from + k, buf.data() + o, to - o);
          o = to;
        }
    }
    if (each)
      for (uint64_t k = 0; k < n; ++k) each(first + from + k, buf.data() + k * block_);
  });
  return ok;
}

// Every block against the index: DAMAGED where its hash differs, UNKNOWN
// where the record lost it.  Read in runs, hashed on the workers; after each
// run, checked(blocks checked so far, whether all of them are good).
bool check_blocks(const RecordReader& rec, int fd, uint64_t have, std::vector<uint8_t>& state, bool show_progress,
                  const std::function<void(uint64_t, bool)>& checked, CheckRuns* runs, uint64_t run_blocks) {
  const RecordHeader& h = rec.header();
  uint64_t per = std::max<uint64_t>(1, CLASSIFY_PIECE / h.block_size);
  // Pieces at once: large blocks take fewer, so that memory stays bounded.
  uint64_t pieces = std::clamp<uint64_t>(CLASSIFY_MEMORY / (per * h.block_size), 1, CLASSIFY_PIECES);
  if (run_blocks > 0 && run_blocks < per * pieces) {
    per = std::min(per, std::max<uint64_t>(1, run_blocks / 4));
    pieces = (run_blocks + per - 1) / per;
  }
  const uint64_t B = h.block_size;
  std::optional<Progress> progress;
  if (show_progress) progress.emplace(h.data_blocks * B);
  std::atomic<bool> good{true};
  // Each block's hash summed as its parts are read (one sum per block of a run).
  std::vector<Sha256> sums;
  // One buffer per piece of a run, kept from run to run (runs may give
  // some of them up for memory of their own, see RunBuffers::release).
  RunBuffers bufs(fd, have, B, per);
  bufs.reserve(std::min(pieces, (h.data_blocks + per - 1) / per));
  // Each piece reads its own blocks (the copying out of the page cache is
  // spread over the workers as well as the hashing).
  for (uint64_t first = 0; first < h.data_blocks;) {
    const uint64_t last = std::min(h.data_blocks, first + per * bufs.pieces());
    sums.assign(last - first, Sha256());
    if (!bufs.read(
            first, last - first,
            [&](uint64_t i, const uint8_t*) {
              const BlockHash* want = rec.block_hash_of(i);
              uint8_t d[32];
              sums[i - first].final(d);
              if (!want)
                state[i] = BLOCK_UNKNOWN;
              else if (std::memcmp(d, want->data(), BLOCK_HASH) != 0)
                state[i] = BLOCK_DAMAGED;
              if (state[i] != BLOCK_GOOD) good = false;
            },
            [&](uint64_t i, const uint8_t* bytes, uint64_t n) { sums[i - first].update(bytes, n); }))
      return false;
    if (progress) progress->add_done((last - first) * B);
    checked(last, good);
    if (runs && !runs->run(state, bufs)) return false;
    first = last;
  }
  return !runs || runs->end(state, bufs);
}

}  // namespace ozarn
