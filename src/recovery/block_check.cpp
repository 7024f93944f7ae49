#include "recovery/block_check.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/progress.h"
#include "common/worker_pool.h"
#include "recovery/io.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"

namespace ozarn {

namespace {

constexpr uint64_t CLASSIFY_PIECE = uint64_t{4} << 20;     // bytes read and hashed by one piece
constexpr uint64_t CLASSIFY_PIECES = 64;                   // pieces between progress notes
constexpr uint64_t CLASSIFY_MEMORY = uint64_t{128} << 20;  // blocks held at once

}  // namespace

// Every block against the index: DAMAGED where its hash differs, UNKNOWN
// where the record lost it.  Read in runs, hashed on the workers; after each
// run, checked(blocks checked so far, whether all of them are good).
bool check_blocks(const RecordReader& rec, int fd, uint64_t have, std::vector<uint8_t>& state, bool show_progress,
              const std::function<void(uint64_t, bool)>& checked) {
  const RecordHeader& h = rec.header();
  const uint64_t B = h.block_size, per = std::max<uint64_t>(1, CLASSIFY_PIECE / B);
  // Pieces at once: large blocks take fewer, so that memory stays bounded.
  const uint64_t pieces = std::clamp<uint64_t>(CLASSIFY_MEMORY / (per * B), 1, CLASSIFY_PIECES);
  std::optional<Progress> progress;
  if (show_progress) progress.emplace(h.data_blocks * B);
  std::atomic<bool> ok{true}, good{true};
  // One buffer per piece of a run, kept from run to run.
  std::vector<std::vector<uint8_t>> bufs(std::min(pieces, (h.data_blocks + per - 1) / per));
  // Each piece reads its own blocks (the copying out of the page cache is
  // spread over the workers as well as the hashing).
  for (uint64_t first = 0; first < h.data_blocks && ok; first += per * pieces) {
    const uint64_t last = std::min(h.data_blocks, first + per * pieces);
    parallel_for((last - first + per - 1) / per, [&](size_t piece) {
      const uint64_t from = first + piece * per, to = std::min(last, from + per);
      std::vector<uint8_t>& buf = bufs[piece];
      buf.resize((to - from) * B);
      if (!read_padded(fd, have, buf.data(), buf.size(), from * B)) {
        ok = false;
        return;
      }
      for (uint64_t i = from; i < to; ++i) {
        const BlockHash* want = rec.block_hash_of(i);
        if (!want)
          state[i] = BLOCK_UNKNOWN;
        else if (block_hash(buf.data() + (i - from) * B, B) != *want)
          state[i] = BLOCK_DAMAGED;
        if (state[i] != BLOCK_GOOD) good = false;
      }
    });
    if (progress) progress->add_done((last - first) * B);
    if (ok) checked(last, good);
  }
  return ok;
}

}  // namespace ozarn
