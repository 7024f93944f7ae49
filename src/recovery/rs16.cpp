// The sums behind the record's code.  One slice of the blocks at a time:
// data blocks are read in batches (the next batch is read while the current
// one is multiplied in), each batch's coefficients are turned into kernel
// tables once, and the slice is cut into tiles and row ranges that the
// workers take in any order; every accumulator byte belongs to exactly one
// piece.
#include "recovery/rs16.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "common/progress.h"
#include "common/worker_pool.h"
#include "recovery/gf65536.h"
#include "recovery/read_ahead.h"

namespace ozarn {

namespace {

constexpr uint64_t ACC_BUDGET = uint64_t{96} << 20;    // accumulators of one slice
constexpr uint64_t MAX_SLICE = uint64_t{32} << 20;     // bytes of a block in one slice
constexpr uint64_t BATCH_BYTES = uint64_t{32} << 20;   // data blocks read at once (two such batches)
constexpr uint64_t TABLE_BUDGET = uint64_t{16} << 20;  // kernel tables of one batch
constexpr uint64_t MAX_SOURCES = 32;                   // data blocks per kernel call
// Bytes of a slice per piece: the tiles of one call's sources (128 KiB)
// stay in the core's own cache while every row is summed over them.
constexpr uint64_t TILE = 4096;
constexpr uint64_t MIN_PIECES = 64;
constexpr uint64_t SOLVE_SOURCES = 256;                // table chunk when solving

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// acc[r] ^= sum over data blocks i not in skip of C[rows[r]][i] · d_i[offset, offset + width).
bool accumulate(const Rs16Shape& s, const std::vector<uint64_t>& rows, const std::vector<uint64_t>& skip,
                const BlockRead& read, uint64_t offset, uint64_t width, uint8_t* acc,
                const std::function<void(uint64_t, const uint8_t*)>* whole_block, Progress* progress) {
  const uint64_t R = rows.size();
  const uint64_t per_batch =
      std::clamp<uint64_t>(std::min(BATCH_BYTES / width, TABLE_BUDGET / (sizeof(Gf16Tables) * std::max<uint64_t>(R, 1))),
                           1, MAX_SOURCES);
  std::vector<Gf16Tables> tables;
  std::vector<const uint8_t*> srcs;
  std::vector<uint64_t> cols;
  const uint64_t tiles = ceil_div(width, TILE);
  const uint64_t row_parts = std::clamp<uint64_t>(ceil_div(MIN_PIECES, tiles), 1, std::max<uint64_t>(R, 1));
  const uint64_t rows_per_part = ceil_div(std::max<uint64_t>(R, 1), row_parts);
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
        const uint64_t D = cols.size();
        tables.resize(R * D);
        parallel_for(R, [&](size_t r) {
          for (uint64_t k = 0; k < D; ++k) gf16_tables(gf16_cauchy(s.data_blocks, rows[r], cols[k]), tables[r * D + k]);
        });
        if (whole_block) parallel_for(count, [&](size_t k) { (*whole_block)(first + k, bytes + k * width); });
        parallel_for(tiles * row_parts, [&](size_t piece) {
          const uint64_t t = piece % tiles, part = piece / tiles;
          const uint64_t at = t * TILE, n = std::min(TILE, width - at);
          std::vector<const uint8_t*> p(D);
          for (uint64_t k = 0; k < D; ++k) p[k] = srcs[k] + at;
          const uint64_t r1 = std::min(R, (part + 1) * rows_per_part);
          for (uint64_t r = part * rows_per_part; r < r1; ++r)
            gf16_dot_add(tables.data() + r * D, p.data(), D, acc + r * width + at, n);
        });
        if (progress) progress->add_done(count * width);
      });
}

}  // namespace

uint64_t rs16_slice_width(const Rs16Shape& s, uint64_t rows) {
  if (s.block_size <= MAX_SLICE && (rows == 0 || rows * s.block_size <= ACC_BUDGET)) return s.block_size;
  return std::max<uint64_t>(512, std::min(MAX_SLICE, ACC_BUDGET / std::max<uint64_t>(rows, 1)) / 512 * 512);
}

bool rs16_encode(const Rs16Shape& s, const BlockRead& read,
                 const std::function<bool(uint64_t j, uint64_t offset, uint64_t width, const uint8_t*)>& parity,
                 const std::function<void(uint64_t i, const uint8_t*)>& whole_block, Progress* progress) {
  std::vector<uint64_t> rows(s.parity_blocks);
  for (uint64_t j = 0; j < rows.size(); ++j) rows[j] = j;
  const uint64_t w = rs16_slice_width(s, rows.size());
  std::vector<uint8_t> acc;
  for (uint64_t offset = 0; offset < s.block_size; offset += w) {
    const uint64_t width = std::min(w, s.block_size - offset);
    acc.assign(rows.size() * width, 0);
    const bool whole = width == s.block_size;
    if (!accumulate(s, rows, {}, read, offset, width, acc.data(), whole ? &whole_block : nullptr, progress))
      return false;
    for (uint64_t j = 0; j < rows.size(); ++j)
      if (!parity(j, offset, width, acc.data() + j * width)) return false;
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
  // Rows of the system: parity rows x_a = N + j_a against the lost columns y_b.
  std::vector<uint16_t> x(e), y(e);
  for (uint64_t a = 0; a < e; ++a) x[a] = static_cast<uint16_t>(s.data_blocks + rows[a]);
  for (uint64_t b = 0; b < e; ++b) y[b] = static_cast<uint16_t>(lost[b]);
  const CauchyInverse inverse(x, y);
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
    result.assign(e * width, 0);
    parallel_for(e, [&](size_t b) {
      std::vector<Gf16Tables> t(std::min(e, SOLVE_SOURCES));
      std::vector<const uint8_t*> p(t.size());
      for (uint64_t a0 = 0; a0 < e; a0 += SOLVE_SOURCES) {
        const uint64_t n = std::min(SOLVE_SOURCES, e - a0);
        for (uint64_t k = 0; k < n; ++k) {
          gf16_tables(inverse.at(b, a0 + k), t[k]);
          p[k] = syn.data() + (a0 + k) * width;
        }
        gf16_dot_add(t.data(), p.data(), n, result.data() + b * width, width);
      }
    });
    for (uint64_t b = 0; b < e; ++b)
      if (!out(b, offset, width, result.data() + b * width)) return false;
  }
  return true;
}

}  // namespace ozarn
