// How the data of a compressed entry is cut into lzip members.
//
// Data up to a level's one-member limit is one member.  Longer data becomes
// a sequence of independent members of twice the level's dictionary each,
// at least 16 MiB (the last one shorter), so that a large file is
// compressed, and decoded, on many workers at once while each member still
// spans at least twice what its dictionary reaches.  The cut depends on the level and the data's size
// alone: an archive never depends on the number of workers.
#pragma once

#include <cstdint>

namespace ozarn {

struct CompressionLevel {
  uint32_t dictionary_size;
  int match_len_limit;
};
// Parameters of levels 1..9 (index 0 unused).
extern const CompressionLevel COMPRESSION_LEVELS[10];

// Data of up to this many bytes at level 1..9 is one member (UINT64_MAX for
// any other level): twice the level's dictionary, at least 32 MiB.  No
// member of any level holds more data than lz_one_member_limit(9), and an
// entry longer than its level's limit has several members.
uint64_t lz_one_member_limit(int level);

// The bytes of data in each member of size bytes of data at level 1..9
// (the last member holds what is left): the one-member limit for data up to
// it, above it twice the level's dictionary and at least 16 MiB.
// UINT64_MAX for any other level.
uint64_t lz_member_split_size(int level, uint64_t size);

}  // namespace ozarn
