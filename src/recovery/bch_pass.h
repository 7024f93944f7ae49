// The BCH codewords of an archive put right where they touch damaged
// blocks, before the record is needed for them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ozarn {

// Walks the archive's entries (headers corrected or found by a scan where
// they are damaged) and decodes every codeword of a BCH entry that touches
// a block marked damaged in `damaged`; each corrected byte of such a block
// goes to fix(block, byte offset in the archive, value).  Only bytes of
// damaged blocks below `size` are passed on.  Bounded by one look at each
// byte of the archive.
void bch_pass(const char* archive, uint64_t have, uint64_t size, uint64_t block_size,
              const std::vector<uint8_t>& damaged, const std::function<void(uint64_t, uint64_t, uint8_t)>& fix);

}  // namespace ozarn
