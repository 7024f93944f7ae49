// The inner bytes of a Reed–Solomon protected blob, decoded as they are read.
//
// scan() decodes every block once, in pieces spread over the workers, with
// the verdict and the corrected-symbol total of rs_decode_blob, and notes the
// blocks that needed corrections (one bit per block).  Reads then fetch the stored blocks again
// from the outer source: the data bytes of an intact block are copied as they
// are, a noted block is decoded again.  Memory: one bit per block and a
// buffer of a few blocks per read (the first pass: about 1 MiB per worker),
// whatever the size of the blob.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/stream.h"

namespace ozarn {

class RsDecodedSource final : public ByteSource {
 public:
  // outer: the stored blob, rs_protected_size(inner_len, p) bytes, read
  // through read_at only; p = 8..32, even.
  RsDecodedSource(ByteSource& outer, uint64_t inner_len, int p);

  // Reads and decodes every block.  0 with the total of corrected symbols
  // (clamped to INT32_MAX); -1 when a block cannot be decoded; -2 when the
  // outer source cannot be read (looked for to the end even after a block
  // fails, so that a read error always wins).  Reads are valid after 0 only.
  int scan(int32_t* corrected);

  int64_t read(uint8_t* buf, size_t n) override;
  int rewind() override;
  // Safe from several threads at once (the outer source's read_at must be).
  // All of the n bytes up to the end, or -1 when the outer source fails or a
  // block no longer decodes.
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  bool damaged(uint64_t block) const { return (damaged_[block >> 6] >> (block & 63)) & 1; }

  ByteSource& outer_;
  uint64_t len_;
  int p_;
  uint64_t k_;       // data bytes of a full block
  uint64_t blocks_;  // ceil(len_ / k_)
  std::vector<uint64_t> damaged_;
  uint64_t pos_ = 0;
};

}  // namespace ozarn
