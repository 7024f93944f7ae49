/*
 * Turns a compression level into lzip member sizes, both functions working from the dictionary
 * sizes of one table.
 */
#include "blob/split.h"

#include <algorithm>

namespace ozarn {

const CompressionLevel COMPRESSION_LEVELS[10] = {
    {0, 0},          {1 << 20, 16}, {3 << 19, 20}, {1 << 21, 24}, {3 << 20, 32},
    {1 << 22, 32},   {1 << 23, 32}, {1 << 24, 32}, {3 << 23, 32}, {1 << 25, 32},
};

namespace {

constexpr uint64_t MIN_ONE_MEMBER = uint64_t{32} << 20;
constexpr uint64_t MIN_SPLIT = uint64_t{16} << 20;

bool valid_level(int level) { return level >= 1 && level <= 9; }

}  // namespace

uint64_t lz_one_member_limit(int level) {
  if (!valid_level(level)) return UINT64_MAX;
  return std::max<uint64_t>(MIN_ONE_MEMBER, 2 * uint64_t{COMPRESSION_LEVELS[level].dictionary_size});
}

uint64_t lz_member_split_size(int level, uint64_t size) {
  if (!valid_level(level)) return UINT64_MAX;
  if (size <= lz_one_member_limit(level)) return lz_one_member_limit(level);
  // The 16 MiB floor decides up to level 6, whose 8 MiB dictionary doubles to just that; at level
  // 9, 100 MiB of data becomes members of 64 and 36 MiB.
  return std::max<uint64_t>(MIN_SPLIT, 2 * uint64_t{COMPRESSION_LEVELS[level].dictionary_size});
}

}  // namespace ozarn
