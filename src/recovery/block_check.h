// An archive's blocks against the block hashes of its recovery record: the
// one comparison behind every use of a record (restoring, healing, the
// check that a healed archive matches).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ozarn {

class RecordReader;

// Every block of the file at fd (have bytes, zeros past them) against the
// record's index into state (BLOCK_GOOD on entry): BLOCK_DAMAGED where its
// hash differs, BLOCK_UNKNOWN where the record lost it.  Read in runs and
// hashed on the workers; after each run, checked(blocks checked so far,
// whether all of them are good).  A progress line with show_progress.
// false on a read error.
bool check_blocks(const RecordReader& rec, int fd, uint64_t have, std::vector<uint8_t>& state, bool show_progress,
                  const std::function<void(uint64_t, bool)>& checked);

}  // namespace ozarn
