// The sums behind the record's code.  One slice of the blocks at a time:
// data blocks are read in batches (the next batch is read while the current
// one is multiplied in), each batch's coefficients are turned into kernel
// tables once, and the slice is cut into tiles and row ranges that the
// workers take in any order; every accumulator byte belongs to exactly one
// piece.
#include "recovery/rs16.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "common/progress.h"
#include "common/worker_pool.h"
#include "recovery/gf65536.h"
#include "recovery/read_ahead.h"

namespace ozarn {

namespace {

constexpr uint64_t ACC_BUDGET = uint64_t{112} << 20;   // accumulators of one slice
constexpr uint64_t MAX_SLICE = uint64_t{32} << 20;     // bytes of a block in one slice
constexpr uint64_t BATCH_BYTES = uint64_t{32} << 20;   // data blocks read at once (two such batches)
constexpr uint64_t TABLE_BUDGET = uint64_t{16} << 20;  // kernel tables of one batch
constexpr uint64_t MAX_SOURCES = 32;                   // data blocks per kernel call
// Bytes of a slice per piece: the tiles of one call's sources (128 KiB)
// stay in the core's own cache while every row is summed over them.
constexpr uint64_t TILE = 4096;
constexpr uint64_t MIN_PIECES = 64;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t sources_per_call(uint64_t rows) {
  return std::clamp<uint64_t>(TABLE_BUDGET / (sizeof(Gf16Tables) * std::max<uint64_t>(rows, 1)), 1, MAX_SOURCES);
}

// acc[r] ^= sum over k < count of coef(r, k) · srcs[k], width bytes each:
// the sources in groups whose tables fit the budget, each group's tiles and
// row ranges spread over the workers (every accumulator byte belongs to one
// piece).  A constant that recurs in a group has one table (the record's
// coefficients 1 / (x_j + i) recur over rows for neighbouring columns).
template <class Coef>
void tiled_sum(const Coef& coef, uint64_t R, const uint8_t* const* srcs, uint64_t count, uint64_t width,
               uint8_t* const* acc, SumScratch& sc) {
  if (R == 0 || count == 0) return;
  const uint64_t per_call = sources_per_call(R);
  const uint64_t tiles = ceil_div(width, TILE);
  const uint64_t row_parts = std::clamp<uint64_t>(ceil_div(MIN_PIECES, tiles), 1, R);
  const uint64_t rows_per_part = ceil_div(R, row_parts);
  sc.slot.resize(GF16_SYMBOLS, SumScratch::NONE);
  for (uint64_t k0 = 0; k0 < count; k0 += per_call) {
    const uint64_t D = std::min(per_call, count - k0);
    sc.constants.resize(R * D);
    parallel_for(R, [&](size_t r) {
      for (uint64_t k = 0; k < D; ++k) sc.constants[r * D + k] = coef(r, k0 + k);
    });
    sc.distinct.clear();
    for (uint16_t c : sc.constants)
      if (sc.slot[c] == SumScratch::NONE) {
        sc.slot[c] = static_cast<uint32_t>(sc.distinct.size());
        sc.distinct.push_back(c);
      }
    sc.tables.resize(sc.distinct.size());
    parallel_for(ceil_div(sc.distinct.size(), 64), [&](size_t part) {
      for (size_t d = part * 64; d < std::min(sc.distinct.size(), part * 64 + 64); ++d)
        gf16_tables(sc.distinct[d], sc.tables[d]);
    });
    sc.of.resize(R * D);
    for (uint64_t x = 0; x < R * D; ++x) sc.of[x] = &sc.tables[sc.slot[sc.constants[x]]];
    for (uint16_t c : sc.distinct) sc.slot[c] = SumScratch::NONE;
    parallel_for(tiles * row_parts, [&](size_t piece) {
      const uint64_t t = piece % tiles, part = piece / tiles;
      const uint64_t at = t * TILE, n = std::min(TILE, width - at);
      const uint8_t* p[MAX_SOURCES];
      for (uint64_t k = 0; k < D; ++k) p[k] = srcs[k0 + k] + at;
      const uint64_t r1 = std::min(R, (part + 1) * rows_per_part);
      for (uint64_t r = part * rows_per_part; r < r1; ++r) gf16_dot_add(sc.of.data() + r * D, p, D, acc[r] + at, n);
    });
  }
}

// acc[r] ^= sum over data blocks i not in skip of C[rows[r]][i] · d_i[offset, offset + width).
bool accumulate(const Rs16Shape& s, const std::vector<uint64_t>& rows, const std::vector<uint64_t>& skip,
                const BlockRead& read, uint64_t offset, uint64_t width, uint8_t* acc,
                const std::function<void(uint64_t, uint64_t, uint64_t, const uint8_t*)>* seen, Progress* progress) {
  const uint64_t per_batch = std::clamp<uint64_t>(BATCH_BYTES / width, 1, sources_per_call(rows.size()));
  std::vector<const uint8_t*> srcs;
  std::vector<uint64_t> cols;
  std::vector<uint8_t*> accs(rows.size());
  for (uint64_t r = 0; r < rows.size(); ++r) accs[r] = acc + r * width;
  SumScratch scratch;
  return read_ahead(
      s.data_blocks, per_batch, width,
      [&](uint64_t first, uint64_t count, uint8_t* out) { return read(first, count, offset, width, out); },
      [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
        cols.clear();
        srcs.clear();
        auto sk = std::lower_bound(skip.begin(), skip.end(), first);
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t i = first + k;
          if (sk != skip.end() && *sk == i) {
            ++sk;
            continue;
          }
          cols.push_back(i);
          srcs.push_back(bytes + k * width);
        }
        if (seen) parallel_for(count, [&](size_t k) { (*seen)(first + k, offset, width, bytes + k * width); });
        rs16_add(s, rows, cols.data(), srcs.data(), cols.size(), width, accs.data(), &scratch);
        if (progress) progress->add_done(count * width);
      });
}

}  // namespace

void rs16_add(const Rs16Shape& s, const std::vector<uint64_t>& rows, const uint64_t* cols, const uint8_t* const* blocks,
              uint64_t count, uint64_t width, uint8_t* const* acc, SumScratch* scratch) {
  SumScratch own;
  tiled_sum([&](uint64_t r, uint64_t k) { return gf16_cauchy(s.data_blocks, rows[r], cols[k]); }, rows.size(), blocks,
            count, width, acc, scratch ? *scratch : own);
}

void rs16_from_syndromes(const Rs16Shape& s, const std::vector<uint64_t>& lost, const std::vector<uint64_t>& rows,
                         const uint8_t* const* syn, uint64_t width, uint8_t* result) {
  const uint64_t e = lost.size();
  // Rows of the system: parity rows x_a = N + j_a against the lost columns y_b.
  std::vector<uint16_t> x(e), y(e);
  for (uint64_t a = 0; a < e; ++a) x[a] = static_cast<uint16_t>(s.data_blocks + rows[a]);
  for (uint64_t b = 0; b < e; ++b) y[b] = static_cast<uint16_t>(lost[b]);
  const CauchyInverse inverse(x, y);
  std::vector<uint8_t*> out(e);
  parallel_for(e, [&](size_t b) {
    out[b] = result + b * width;
    std::memset(out[b], 0, width);
  });
  SumScratch scratch;
  tiled_sum([&](uint64_t b, uint64_t a) { return inverse.at(b, a); }, e, syn, e, width, out.data(), scratch);
}

uint64_t rs16_slice_width(const Rs16Shape& s, uint64_t rows) {
  if (s.block_size <= MAX_SLICE && (rows == 0 || rows * s.block_size <= ACC_BUDGET)) return s.block_size;
  return std::max<uint64_t>(512, std::min(MAX_SLICE, ACC_BUDGET / std::max<uint64_t>(rows, 1)) / 512 * 512);
}

bool rs16_encode(const Rs16Shape& s, const BlockRead& read,
                 const std::function<bool(uint64_t j, uint64_t offset, uint64_t width, const uint8_t*)>& parity,
                 const std::function<void(uint64_t i, uint64_t offset, uint64_t width, const uint8_t*)>& seen,
                 Progress* progress) {
  std::vector<uint64_t> rows(s.parity_blocks);
  for (uint64_t j = 0; j < rows.size(); ++j) rows[j] = j;
  const uint64_t w = rs16_slice_width(s, rows.size());
  std::vector<uint8_t> acc(rows.size() * std::min(w, s.block_size));
  for (uint64_t offset = 0; offset < s.block_size; offset += w) {
    const uint64_t width = std::min(w, s.block_size - offset);
    parallel_for(rows.size(), [&](size_t j) { std::memset(acc.data() + j * width, 0, width); });
    if (!accumulate(s, rows, {}, read, offset, width, acc.data(), &seen, progress)) return false;
    std::atomic<bool> ok{true};
    parallel_for(rows.size(), [&](size_t j) {
      if (!parity(j, offset, width, acc.data() + j * width)) ok = false;
    });
    if (!ok) return false;
  }
  return true;
}

bool rs16_solve(const Rs16Shape& s, const std::vector<uint64_t>& lost, const std::vector<uint64_t>& rows,
                const BlockRead& read,
                const std::function<bool(uint64_t j, uint64_t offset, uint64_t width, uint8_t*)>& parity_slice,
                const std::function<bool(uint64_t b, uint64_t offset, uint64_t width, const uint8_t*)>& out,
                Progress* progress) {
  const uint64_t e = lost.size();
  if (e == 0) return true;
  if (rows.size() != e) return false;
  const uint64_t w = rs16_slice_width(s, 2 * e);
  std::vector<uint8_t> syn, result;
  for (uint64_t offset = 0; offset < s.block_size; offset += w) {
    const uint64_t width = std::min(w, s.block_size - offset);
    syn.resize(e * width);
    for (uint64_t a = 0; a < e; ++a)
      if (!parity_slice(rows[a], offset, width, syn.data() + a * width)) return false;
    // The syndromes: parity plus the intact blocks' share, which leaves
    // the lost blocks' share alone.
    if (!accumulate(s, rows, lost, read, offset, width, syn.data(), nullptr, progress)) return false;
    result.resize(e * width);
    std::vector<const uint8_t*> syns(e);
    for (uint64_t a = 0; a < e; ++a) syns[a] = syn.data() + a * width;
    rs16_from_syndromes(s, lost, rows, syns.data(), width, result.data());
    for (uint64_t b = 0; b < e; ++b)
      if (!out(b, offset, width, result.data() + b * width)) return false;
  }
  return true;
}

}  // namespace ozarn
