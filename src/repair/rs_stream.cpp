#include "repair/rs_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "repair/members.h"
#include "repair/rs.h"

namespace ozarn {

namespace {

constexpr uint64_t READ_BLOCKS = 128;   // blocks fetched per outer read in read_at (~32 KiB, on the stack)
constexpr uint64_t SCAN_BLOCKS = 4096;  // blocks fetched per outer read in scan (~1 MiB)

}  // namespace

RsDecodedSource::RsDecodedSource(ByteSource& outer, uint64_t inner_len, int p)
    : outer_(outer),
      len_(inner_len),
      p_(p),
      k_(static_cast<uint64_t>(RS_SYMBOLS - p)),
      blocks_(inner_len / k_ + (inner_len % k_ != 0)),
      damaged_((blocks_ + 63) / 64, 0) {}

int RsDecodedSource::scan(int32_t* corrected) {
  if (corrected) *corrected = 0;
  const uint64_t stride = k_ + static_cast<uint64_t>(p_);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(blocks_, SCAN_BLOCKS) * stride));
  uint8_t scratch[RS_SYMBOLS];
  uint64_t total = 0;
  bool failed = false;
  for (uint64_t b = 0; b < blocks_;) {
    const uint64_t m = std::min(SCAN_BLOCKS, blocks_ - b);
    const uint64_t first = b * k_;
    const uint64_t data = std::min(m * k_, len_ - first);  // the last block may be short
    const uint64_t stored = data + m * static_cast<uint64_t>(p_);
    if (!read_exact_at(outer_, b * stride, chunk.data(), static_cast<size_t>(stored))) return -2;
    for (uint64_t i = 0; i < m && !failed; ++i) {
      const uint64_t len = std::min(k_, len_ - first - i * k_);
      int c = 0;
      if (rs_decode_block(chunk.data() + i * stride, len + p_, len, p_, scratch, &c) != 0) {
        failed = true;
        break;
      }
      if (c > 0) damaged_[(b + i) >> 6] |= uint64_t{1} << ((b + i) & 63);
      total += static_cast<uint64_t>(c);
    }
    b += m;
  }
  if (failed) return -1;
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  return 0;
}

int64_t RsDecodedSource::read(uint8_t* buf, size_t n) {
  const int64_t got = read_at(pos_, buf, n);
  if (got > 0) pos_ += static_cast<uint64_t>(got);
  return got;
}

int RsDecodedSource::rewind() {
  pos_ = 0;
  return 0;
}

int64_t RsDecodedSource::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= len_) return 0;
  const uint64_t want = std::min<uint64_t>(n, len_ - offset);
  const uint64_t stride = k_ + static_cast<uint64_t>(p_);
  uint8_t chunk[READ_BLOCKS * RS_SYMBOLS];
  uint8_t decoded[RS_SYMBOLS];
  uint64_t done = 0;
  while (done < want) {
    const uint64_t at = offset + done;
    const uint64_t b = at / k_;
    const uint64_t last = (at + (want - done) - 1) / k_;  // last block touched
    const uint64_t m = std::min(READ_BLOCKS, last - b + 1);
    const uint64_t data = std::min(m * k_, len_ - b * k_);
    const uint64_t stored = data + m * static_cast<uint64_t>(p_);
    if (!read_exact_at(outer_, b * stride, chunk, static_cast<size_t>(stored))) return -1;
    for (uint64_t i = 0; i < m && done < want; ++i) {
      const uint64_t start = (b + i) * k_;
      const uint64_t len = std::min(k_, len_ - start);
      const uint8_t* block = chunk + i * stride;
      if (damaged(b + i)) {
        int c = 0;
        if (rs_decode_block(block, len + p_, len, p_, decoded, &c) != 0) return -1;
        block = decoded;
      }
      const uint64_t from = offset + done - start;  // nonzero in the first block only
      const uint64_t take = std::min(len - from, want - done);
      std::memcpy(buf + done, block + from, static_cast<size_t>(take));
      done += take;
    }
  }
  return static_cast<int64_t>(done);
}

}  // namespace ozarn
