// Entry decoding: blob -> BCH decode -> CRC-16 -> (up to 16 candidates) ->
// lzip decompression or copy -> SHA-256.  A decoding counts only when both
// the CRC-16 and the SHA-256 match.
#pragma once

#include <cstdint>
#include <vector>

namespace ozarn {

// size_limit bounds the decompressed output (the entry's original size is
// the natural bound); a member that decodes to more fails.
inline constexpr uint64_t NO_SIZE_LIMIT = UINT64_MAX;

// 0 with data and the corrected-bit count, or -1.
int decode_entry_blob(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id,
                      const uint8_t* digest, uint64_t payload_size, uint16_t expected_crc, std::vector<uint8_t>& data,
                      int* corrected, uint64_t size_limit = NO_SIZE_LIMIT);
// true with data when the (decompressed or copied) payload matches digest.
bool unpack_payload(const uint8_t* payload, uint64_t size, int level, const uint8_t* digest, std::vector<uint8_t>& data,
                    uint64_t size_limit = NO_SIZE_LIMIT);
// 0 or -1.
int lz_decompress(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out, uint64_t size_limit = NO_SIZE_LIMIT);
void report_crc16_mismatch(uint16_t stored, uint16_t computed);

}  // namespace ozarn
