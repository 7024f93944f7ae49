// The recovery record's code over the whole archive (see gf65536.h): the
// parity of all data blocks, and the lost blocks from the rest.  Both are
// sums of products over the data, computed a slice of bytes of every block
// at a time so that memory stays bounded whatever the archive's size, with
// the tiles of each slice spread over the workers (every byte is an exact
// sum: the result is the same for any number of threads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recovery/gf65536.h"

namespace ozarn {

class Progress;

// Bytes [offset, offset + width) of data blocks [first, first + count), each
// zero-padded past the end, back to back into out; false on an I/O error.
using BlockRead = std::function<bool(uint64_t first, uint64_t count, uint64_t offset, uint64_t width, uint8_t* out)>;

struct Rs16Shape {
  uint64_t data_blocks = 0;   // N
  uint64_t block_size = 0;    // B, a multiple of 512
  uint64_t parity_blocks = 0; // R, N + R <= 65536
};

// The width of the slices for `rows` accumulators of a block: the whole
// block where it fits the memory budget.
uint64_t rs16_slice_width(const Rs16Shape& s, uint64_t rows);

// Parity of every row into parity(j, offset, width, bytes) slice by slice
// (on the workers, the slices of one row in the order of their offsets);
// seen(i, offset, width, bytes) sees every slice of every data block, the
// slices of one block in the order of their offsets (on the workers, one
// block at a time for each i).  false when a read or a sink fails.
bool rs16_encode(const Rs16Shape& s, const BlockRead& read,
                 const std::function<bool(uint64_t j, uint64_t offset, uint64_t width, const uint8_t*)>& parity,
                 const std::function<void(uint64_t i, uint64_t offset, uint64_t width, const uint8_t*)>& seen,
                 Progress* progress);

// acc[r][0, width) ^= sum over k < count of C[rows[r]][cols[k]] · blocks[k][0, width)
// for blocks held in memory, the work spread over the workers in tiles
// (scratch: room for the kernel tables to keep from call to call).
// Room kept from call to call: the kernel tables of the constants of one
// group of sources, each distinct constant's once.
struct SumScratch {
  std::vector<uint16_t> constants;           // of (row, source)
  std::vector<uint32_t> slot;                // of each constant value: its table, or NONE
  std::vector<uint16_t> distinct;            // the values with a table
  std::vector<Gf16Tables> tables;
  std::vector<const Gf16Tables*> of;         // the table of (row, source)
  static constexpr uint32_t NONE = UINT32_MAX;
};

void rs16_add(const Rs16Shape& s, const std::vector<uint64_t>& rows, const uint64_t* cols, const uint8_t* const* blocks,
              uint64_t count, uint64_t width, uint8_t* const* acc, SumScratch* scratch = nullptr);

// The lost blocks from their syndromes: syn[a] (width bytes) is parity row
// rows[a] plus every other data block's share of it, which leaves the lost
// blocks' share alone.  result (e blocks of width bytes, back to back)
// receives lost[0], lost[1], ...
void rs16_from_syndromes(const Rs16Shape& s, const std::vector<uint64_t>& lost, const std::vector<uint64_t>& rows,
                         const uint8_t* const* syn, uint64_t width, uint8_t* result);

// The lost data blocks `lost` (sorted, at most R) from as many parity rows
// `rows` (parity_slice reads bytes of one into out) and the other data
// blocks; out(b, offset, width, bytes) receives slices of lost[b].
bool rs16_solve(const Rs16Shape& s, const std::vector<uint64_t>& lost, const std::vector<uint64_t>& rows,
                const BlockRead& read,
                const std::function<bool(uint64_t j, uint64_t offset, uint64_t width, uint8_t*)>& parity_slice,
                const std::function<bool(uint64_t b, uint64_t offset, uint64_t width, const uint8_t*)>& out,
                Progress* progress);

}  // namespace ozarn
