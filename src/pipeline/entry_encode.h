// Entry encoding: a file's bytes -> digest, payload (lzip member or the
// bytes themselves), level used, BCH code, CRC-16 of the payload.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bch/catalogue.h"

namespace ozarn {

struct EncodeOptions {
  int t = 8;                        // 0, 1, 2, 4, 8, 16 or 32
  const BchCode* pinned = nullptr;  // poly=NN, overrides t (also t = 0)
};

struct CompressionLevel {
  uint32_t dictionary_size;
  int match_len_limit;
};
// Parameters of levels 1..9 (index 0 unused).
extern const CompressionLevel COMPRESSION_LEVELS[10];

struct EntryPayload {
  std::vector<uint8_t> payload;
  int level_used = 0;
  const BchCode* code = nullptr;
  uint16_t crc16 = 0;
  std::array<uint8_t, 32> digest{};
};

// 0, or -1 when compression fails or no code exists for a t other than 0.
// Depends on nothing but its arguments.
int encode_entry_payload(const uint8_t* data, uint64_t size, int level, const EncodeOptions& options,
                         EntryPayload& out);
// The same, taking ownership of the data: when the data is stored it becomes
// the payload without a copy.
int encode_entry_payload(std::vector<uint8_t>&& data, int level, const EncodeOptions& options, EntryPayload& out);
// One lzip member at level 1..9; 0 or -1.  With give_up_at, compression
// stops once the member has reached that many bytes and 1 is returned with
// out empty (the member would be at least that long).
int lz_compress(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out,
                uint64_t give_up_at = UINT64_MAX);

}  // namespace ozarn
