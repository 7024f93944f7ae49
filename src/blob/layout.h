// Where an entry's payload bytes lie in its stored blob.
//
// With a BCH code the payload is cut into codewords of k data bytes (the
// last one shorter), each followed by its p parity bytes:
//
//   blob:    | data 0 (k) | parity 0 (p) | data 1 (k) | parity 1 (p) | ... | data n-1 (<= k) | parity n-1 (p) |
//   payload: | data 0     | data 1     | ... | data n-1 |
//
// so payload byte o is codeword o / k, at blob offset o / k * (k + p) + o % k.
// An empty payload is one codeword of parity alone.  Without a code the
// blob is the payload itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bch/catalogue.h"
#include "blob/stream.h"

namespace ozarn {

struct BlobLayout {
  const BchCode* code = nullptr;  // null: stored as it is
  uint64_t payload_size = 0;
  uint64_t k = 0, p = 0;  // data and parity bytes of a whole codeword (0 without a code)

  // Codewords of the blob (1 for an empty payload; 0 without a code).
  uint64_t codewords() const { return !code ? 0 : payload_size == 0 ? 1 : (payload_size - 1) / k + 1; }
  uint64_t data_offset(uint64_t i) const { return i * k; }
  uint64_t data_len(uint64_t i) const { return std::min(k, payload_size - std::min(payload_size, i * k)); }
  uint64_t codeword_offset(uint64_t i) const { return i * (k + p); }
  uint64_t codeword_len(uint64_t i) const { return data_len(i) + p; }
  // The codeword that holds payload byte offset.
  uint64_t codeword_of(uint64_t offset) const { return offset / k; }
  // Where payload byte offset is stored.
  uint64_t blob_offset(uint64_t offset) const { return code ? offset / k * (k + p) + offset % k : offset; }
  // Blob bytes of codewords [first, last).
  uint64_t span_bytes(uint64_t first, uint64_t last) const {
    return last <= first ? 0 : codeword_offset(last - 1) + codeword_len(last - 1) - codeword_offset(first);
  }
};

// The layout of a payload of payload_size bytes under code (null: none).
BlobLayout blob_layout(const BchCode* code, uint64_t payload_size);
// The layout of an entry's blob: false when the code is unknown or the
// stored size is not the one the code gives the payload.
bool blob_layout_of(bool has_bch, uint16_t code_id, uint64_t payload_size, uint64_t stored_size, BlobLayout& out);

// Exactly n bytes from a source in order; false when it ends early or fails.
bool read_exact(ByteSource& src, uint8_t* p, size_t n);
// Exactly n bytes at offset, read out of order; false when the source
// cannot do that or ends first.
bool read_exact_at(ByteSource& src, uint64_t offset, uint8_t* p, size_t n);
// Received (uncorrected) payload bytes [offset, offset + n) out of the blob.
bool read_payload_at(ByteSource& blob, const BlobLayout& lay, uint64_t offset, uint8_t* out, size_t n);

// The CRC-16 of the payload as it is stored (parity skipped, nothing
// corrected) of the first stored_size bytes of a blob held in memory.
uint16_t stored_payload_crc16(const uint8_t* blob, uint64_t stored_size, const BlobLayout& lay);

}  // namespace ozarn
