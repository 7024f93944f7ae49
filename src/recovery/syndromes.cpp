#include "recovery/syndromes.h"

#include <algorithm>
#include <atomic>

#include "common/worker_pool.h"
#include "recovery/io.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"
#include "recovery/rs16.h"

namespace ozarn {

namespace {

constexpr uint64_t TAKE_RUN = uint64_t{32} << 20;    // blocks read at once for take()

}  // namespace

SyndromeGather::SyndromeGather(const RecordReader& rec, int fd, uint64_t have, uint64_t row_budget)
    : rec_(rec), fd_(fd), have_(have),
      max_rows_(std::min<uint64_t>(rec.header().parity_blocks, row_budget / rec.header().block_size)) {}

void SyndromeGather::give_up() {
  failed_ = true;
  rows_.clear();
  rows_.shrink_to_fit();
}

// Rows up to `want`, each from the next parity block whose packet holds;
// false when too few are left.
bool SyndromeGather::add_rows(uint64_t want, uint64_t start, RunBuffers& bufs) {
  const RecordHeader& h = rec_.header();
  bufs.release((want - rows_.size()) * h.block_size);
  while (rows_.size() < want) {
    const uint64_t from = next_parity_, n = std::min<uint64_t>(want - rows_.size(), h.parity_blocks - from);
    if (n == 0) return false;
    std::vector<Row> tried(n);
    std::vector<uint8_t> valid(n, 0);
    parallel_for(n, [&](size_t k) {
      tried[k].acc.resize(h.block_size);
      valid[k] = rec_.read_parity(from + k, tried[k].acc.data());
    });
    next_parity_ += n;
    for (uint64_t k = 0; k < n; ++k)
      if (valid[k]) {
        tried[k].parity = from + k;
        tried[k].start = start;
        rows_.push_back(std::move(tried[k]));
      }
  }
  return true;
}

void SyndromeGather::multiply(const std::vector<uint8_t>& state, const RunBuffers& bufs, uint64_t begin,
                              uint64_t end, const std::vector<size_t>& which) {
  const RecordHeader& h = rec_.header();
  std::vector<uint64_t> cols, parities;
  std::vector<const uint8_t*> blocks;
  std::vector<uint8_t*> accs;
  for (uint64_t i = begin; i < end; ++i)
    if (state[i] == BLOCK_GOOD) {
      cols.push_back(i);
      blocks.push_back(bufs.block(i - bufs.first()));
    }
  for (size_t r : which) {
    parities.push_back(rows_[r].parity);
    accs.push_back(rows_[r].acc.data());
  }
  rs16_add(Rs16Shape{h.data_blocks, h.block_size, h.parity_blocks}, parities, cols.data(), blocks.data(),
           cols.size(), h.block_size, accs.data(), &scratch_);
}

bool SyndromeGather::prefix_step(const std::vector<uint8_t>& state, RunBuffers& bufs) {
  // From the row furthest behind, as far as the buffers hold.
  uint64_t from = UINT64_MAX, to = 0;
  for (const Row& r : rows_)
    if (r.done < r.start) from = std::min(from, r.done), to = std::max(to, r.start);
  if (from == UINT64_MAX) return true;
  to = std::min(to, from + bufs.capacity());
  // Reading again more than the archive twice over (damage scattered
  // so that rows were added late and often) costs more than the second
  // reading it would spare.
  reread_ += to - from;
  if (reread_ > 2 * rec_.header().data_blocks) {
    give_up();
    return true;
  }
  if (!bufs.read(from, to - from)) return false;
  // Rows that need the same part of these blocks take it together.
  std::vector<size_t> order;
  for (size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].done < rows_[r].start && rows_[r].done < to) order.push_back(r);
  auto part = [&](size_t r) {
    return std::pair(std::max(from, rows_[r].done), std::min(to, rows_[r].start));
  };
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return part(x) < part(y); });
  for (size_t k = 0; k < order.size();) {
    const auto [lo, hi] = part(order[k]);
    std::vector<size_t> which;
    for (; k < order.size() && part(order[k]) == std::pair(lo, hi); ++k) which.push_back(order[k]);
    multiply(state, bufs, lo, hi, which);
    for (size_t r : which) rows_[r].done = hi;
  }
  return true;
}

bool SyndromeGather::run(const std::vector<uint8_t>& state, RunBuffers& bufs) {
  if (failed_) return true;
  const uint64_t first = bufs.first(), last = first + bufs.count();
  for (uint64_t i = first; i < last; ++i) {
    damaged_ += state[i] == BLOCK_DAMAGED;
    unknown_ += state[i] == BLOCK_UNKNOWN;
  }
  if (!rows_.empty()) {
    std::vector<size_t> all(rows_.size());
    for (size_t r = 0; r < all.size(); ++r) all[r] = r;
    multiply(state, bufs, first, last, all);
  }
  // Blocks whose hash the record lost cost nothing while nothing is
  // damaged; with damage they may be restored with it.  Rows added now
  // start after this run (its buffers make room for them, and its blocks
  // are read again with those before it).
  const uint64_t want = damaged_ > 0 ? damaged_ + unknown_ : 0;
  if (want > rows_.size()) {
    const uint64_t rows = std::min(max_rows_, std::max<uint64_t>(want, 2 * rows_.size()));
    if (want > rows || !add_rows(rows, last, bufs)) {
      give_up();
      return true;
    }
  }
  return rows_.empty() || prefix_step(state, bufs);
}

bool SyndromeGather::end(const std::vector<uint8_t>& state, RunBuffers& bufs) {
  auto behind = [&] {
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.done < r.start; });
  };
  while (!failed_ && behind())
    if (!prefix_step(state, bufs)) return false;
  return true;
}

bool SyndromeGather::take(const std::vector<uint8_t>& state, const std::vector<uint64_t>& lost,
                          std::vector<uint64_t>& rows, std::vector<const uint8_t*>& syn) {
  const RecordHeader& h = rec_.header();
  const uint64_t e = lost.size(), B = h.block_size;
  if (failed_ || e == 0 || e > rows_.size()) return false;
  std::vector<uint64_t> parities(e);
  std::vector<uint8_t*> accs(e);
  for (uint64_t a = 0; a < e; ++a) {
    parities[a] = rows_[a].parity;
    accs[a] = rows_[a].acc.data();
  }
  // Blocks neither good nor lost (hashes the record lost, of blocks not
  // restored) count as the archive holds them: their share goes in now.
  std::vector<uint64_t> others;
  for (uint64_t i = 0; i < h.data_blocks; ++i)
    if (state[i] != BLOCK_GOOD && !std::binary_search(lost.begin(), lost.end(), i)) others.push_back(i);
  const uint64_t per = std::max<uint64_t>(1, TAKE_RUN / B);
  std::vector<uint8_t> buf;
  std::vector<const uint8_t*> blocks;
  for (uint64_t k0 = 0; k0 < others.size(); k0 += per) {
    const uint64_t n = std::min(per, others.size() - k0);
    buf.resize(n * B);
    blocks.resize(n);
    std::atomic<bool> ok{true};
    parallel_for(n, [&](size_t k) {
      blocks[k] = buf.data() + k * B;
      if (!read_padded(fd_, have_, buf.data() + k * B, B, others[k0 + k] * B)) ok = false;
    });
    if (!ok) return false;
    rs16_add(Rs16Shape{h.data_blocks, B, h.parity_blocks}, parities, others.data() + k0, blocks.data(), n, B,
             accs.data(), &scratch_);
  }
  rows = std::move(parities);
  syn.assign(accs.begin(), accs.end());
  return true;
}

}  // namespace ozarn
