// A payload seen through its blob: the received bytes, or with the
// corrections of the standard decoding (kept as byte patches, so that
// nothing of the payload's size is held), and with some codewords' data
// replaced by candidates.  It is read as a source, in order or out of
// order from several threads at once, straight from the blob.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "blob/layout.h"
#include "common/worker_pool.h"
#include "common/workers.h"

namespace ozarn {

inline constexpr uint64_t NO_CODEWORD = UINT64_MAX;

// One correction in a codeword's data: the payload byte at offset is the
// received byte ^ mask.
struct Correction {
  uint64_t offset;
  uint8_t mask;
};

// Codeword index's data taken from data (its data_len bytes) instead.
struct Replacement {
  uint64_t index = NO_CODEWORD;
  const uint8_t* data = nullptr;
};

class PayloadView final : public ByteSource {
 public:
  // corrections: sorted by offset (null: none).  reps: count replacements.
  PayloadView(ByteSource& blob, const BlobLayout& lay, const std::vector<Correction>* corrections = nullptr,
              const Replacement* reps = nullptr, int count = 0)
      : blob_(blob), lay_(lay), corrections_(corrections), reps_(reps), count_(count) {}
  int64_t read(uint8_t* buf, size_t n) override {
    const int64_t got = bytes(pos_, buf, n);
    if (got > 0) pos_ += static_cast<uint64_t>(got);
    return got;
  }
  int rewind() override {
    pos_ = 0;
    return 0;
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override { return bytes(offset, buf, n); }
  // Up to n bytes from offset on: the count (at most to the end of a
  // codeword's data), 0 at the end, -1 when the blob cannot be read.
  int64_t bytes(uint64_t offset, uint8_t* dst, size_t n) const;

 private:
  ByteSource& blob_;
  const BlobLayout& lay_;
  const std::vector<Correction>* corrections_;
  const Replacement* reps_;
  int count_;
  uint64_t pos_ = 0;
};

// What the standard decoding of every codeword gives the view.
struct StandardDecoding {
  std::vector<uint64_t> failed;         // codewords that do not decode, ascending
  std::vector<Correction> corrections;  // in the others, by offset
  uint64_t corrected = 0;               // bits corrected
  uint16_t crc = 0;                     // CRC-16 of the view with these corrections
  bool read_failed = false;             // some codewords could not be read (they count as failed)
};

// Payload bytes of the codewords one worker reads and decodes at a time (at
// least one codeword).
inline constexpr uint64_t VIEW_RANGE_BYTES = 512 << 10;

// The standard decoding of a BCH blob (blob_len bytes, read out of order)
// in ranges of codewords on all workers, shown as the entry's progress
// while it lasts.
StandardDecoding standard_decoding(ByteSource& blob, uint64_t blob_len, const BlobLayout& lay);

// body(r, scratch) for r = 0 .. count - 1 on all workers, each taking the
// next range when done with one; scratch is made once per worker.
template <class Scratch, class Body>
inline void over_ranges(uint64_t count, const Body& body) {
  std::atomic<uint64_t> next{0};
  const uint64_t workers = std::min<uint64_t>(worker_count(), count);
  parallel_for(static_cast<size_t>(workers), [&](size_t) {
    Scratch scratch;
    for (uint64_t r; (r = next.fetch_add(1)) < count;) body(r, scratch);
  });
}

}  // namespace ozarn
