// Reading a recovery record, which comes from outside: every count and
// offset is taken from a header whose checksum and consistency were
// checked, every packet is checked before its payload is used, and a
// damaged copy of the index or map falls back to the other one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "recovery/layout.h"

namespace ozarn {

class RecordReader {
 public:
  // A reader over the record open on fd (borrowed), or nothing when no
  // header copy can be found.
  static std::optional<RecordReader> open(int fd);

  const RecordHeader& header() const { return header_; }
  uint64_t set_id() const { return set_id_; }
  // The hash of data block i, or nullptr when both index copies are lost there.
  const BlockHash* block_hash_of(uint64_t i) const { return known_[i] ? &hashes_[i] : nullptr; }
  // The map rows whose packets could be read.
  const std::vector<MapRow>& map() const { return map_; }
  // Parity block p into out (block size bytes); false when its packet is damaged or missing.
  bool read_parity(uint64_t p, uint8_t* out) const;
  // Bytes [offset, offset+n) of parity block p, unchecked (see read_parity).
  bool read_parity_bytes(uint64_t p, uint64_t offset, uint64_t n, uint8_t* out) const;
  // Blocks whose hash both index copies lost.
  uint64_t hashes_lost() const { return hashes_lost_; }

 private:
  RecordReader() = default;
  void find_base(uint64_t found_at);
  void load_index();
  void load_map();
  // Payload of chunk c of copy A or B (whichever is intact; the same place for the map) into out.
  bool read_chunk(uint64_t at_a, uint64_t at_b, uint8_t type, uint64_t c, uint64_t per_packet, uint64_t row,
                  uint64_t count, std::vector<uint8_t>& out) const;

  int fd_ = -1;
  uint64_t file_size_ = 0;
  RecordHeader header_;
  RecordLayout layout_;
  uint64_t set_id_ = 0;
  uint64_t base_ = 0;  // where the record starts in the file (bytes before it: inserted)
  uint64_t hashes_lost_ = 0;
  std::vector<BlockHash> hashes_;
  std::vector<uint8_t> known_;
  std::vector<MapRow> map_;
};

}  // namespace ozarn
