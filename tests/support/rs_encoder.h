// Reference Reed–Solomon encoder for the legacy archive layer, written
// from the block-word definition alone (bitwise GF(256) arithmetic, plain
// long division), so that the decoder is checked against an independent
// implementation.  Also builds legacy "EKVT" archive images.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace ozarn_test {

// GF(256) over 0x11d, multiplied bit by bit.
uint8_t ref_gf_mul(uint8_t a, uint8_t b);
uint8_t ref_gf_pow(uint8_t a, unsigned e);
// The b with a·b = 1, found by trying every b (0 for a = 0).
uint8_t ref_gf_inv(uint8_t a);

// Stored block: the len data bytes followed by the p parity bytes of the
// word data ‖ (k - len zeros) ‖ parity.
std::vector<uint8_t> ref_rs_encode_block(const uint8_t* data, size_t len, int p);
// Blocks of k = 255 - p data bytes (the last shorter), each data ‖ parity.
std::vector<uint8_t> ref_rs_encode_blob(const std::vector<uint8_t>& data, int p);

// One entry of a legacy archive image.
struct LegacyEntryPlan {
  std::string path;
  uint8_t level = 0;
  uint8_t rs_level = 0;
  uint8_t flags = 0;
  uint64_t original_size = 0;
  uint64_t payload_size = 0;
  std::array<uint8_t, 32> digest{};
  uint32_t mode = 0644;
  int64_t mtime = 0;
  uint16_t code_id = 0;
  uint16_t crc16 = 0;
  std::vector<uint8_t> blob;  // stored bytes (the stored size is its length)
  std::optional<uint64_t> stored_size;  // written instead of the blob length when set
};

// The 82-byte entry header with its CRC-32 (computed here, bitwise).
std::vector<uint8_t> legacy_entry_header(const LegacyEntryPlan& e);
// Whole archive: 16-byte header (count = number of entries), entries, end marker.
std::vector<uint8_t> legacy_archive(const std::vector<LegacyEntryPlan>& entries, uint8_t version = 1);

}  // namespace ozarn_test
