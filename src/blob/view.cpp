/*
 * Decodes the codewords of a blob in parallel ranges and later serves payload bytes from the same
 * blob. The decoding keeps only byte patches, the list of failed codewords and a CRC; a view given
 * those patches lays them over the received bytes at each read. The patches must therefore stay
 * sorted by payload offset, which the merge in range order ensures.
 */
#include "blob/view.h"

#include <cstring>

#include "bch/decode.h"
#include "common/progress.h"
#include "format/checksum.h"

namespace ozarn {

int64_t PayloadView::bytes(uint64_t offset, uint8_t* dst, size_t n) const {
  if (offset >= lay_.payload_size || n == 0) return 0;
  if (!lay_.code) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, lay_.payload_size - offset));
    return read_exact_at(blob_, offset, dst, take) ? static_cast<int64_t>(take) : -1;
  }
  // With a code, a call stops at the end of one codeword's data, so a short count is not the end
  // of the payload and callers go on until 0.
  const uint64_t i = lay_.codeword_of(offset);
  const uint64_t in = offset - lay_.data_offset(i);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, lay_.data_len(i) - in));
  for (int r = 0; r < count_; ++r)
    if (reps_[r].index == i) {
      // A replacement is copied as it is and returns before the patches, which apply to received
      // bytes only.
      std::memcpy(dst, reps_[r].data + in, take);
      return static_cast<int64_t>(take);
    }
  if (!read_exact_at(blob_, lay_.codeword_offset(i) + in, dst, take)) return -1;
  if (corrections_) {
    // Binary search for the first patch at or after offset; it relies on the ascending order.
    auto it = std::lower_bound(corrections_->begin(), corrections_->end(), offset,
                               [](const Correction& c, uint64_t o) { return c.offset < o; });
    for (; it != corrections_->end() && it->offset < offset + take; ++it) dst[it->offset - offset] ^= it->mask;
  }
  return static_cast<int64_t>(take);
}

namespace {

// What the standard decoding gave for one range of codewords.
struct RangeResult {
  uint16_t crc = 0;  // crc16_update(0, the view's bytes of the range)
  uint64_t bytes = 0;
  uint64_t corrected = 0;
  std::vector<uint64_t> failed;
  std::vector<Correction> corrections;
  bool read_failed = false;
};

}  // namespace

StandardDecoding standard_decoding(ByteSource& blob, uint64_t blob_len, const BlobLayout& lay) {
  const uint64_t blocks = lay.codewords();
  // A k above VIEW_RANGE_BYTES divides to 0, hence the floor of one codeword. The next line rounds
  // up: 5 codewords at 2 per range make 3 ranges.
  const uint64_t per_range = std::max<uint64_t>(1, VIEW_RANGE_BYTES / lay.k);
  const uint64_t ranges = (blocks + per_range - 1) / per_range;
  std::vector<RangeResult> res(ranges);
  struct Scratch {
    std::vector<uint8_t> cw, data;
  };
  ProgressShare shown(blob_len);
  over_ranges<Scratch>(ranges, [&](uint64_t r, Scratch& s) {
    RangeResult& rr = res[r];
    const uint64_t first = r * per_range, last = std::min(blocks, first + per_range);
    const uint64_t d0 = lay.data_offset(first), d1 = std::min(lay.payload_size, lay.data_offset(last));
    const uint64_t c0 = lay.codeword_offset(first), c1 = c0 + lay.span_bytes(first, last);
    s.cw.resize(c1 - c0);
    s.data.resize(std::max<uint64_t>(d1 - d0, 1));
    rr.bytes = d1 - d0;
    const bool have = c1 <= blob_len && read_exact_at(blob, c0, s.cw.data(), c1 - c0);
    if (!have) rr.read_failed = true;
    shown.add(c1 - c0);
    for (uint64_t i = first; i < last; ++i) {
      const uint8_t* src = s.cw.data() + (lay.codeword_offset(i) - c0);
      uint8_t* dst = s.data.data() + (lay.data_offset(i) - d0);
      const uint64_t len = lay.data_len(i);
      int corrected = 0;
      const bool decoded = have && bch_decode_codeword(src, lay.codeword_len(i), len, *lay.code, dst, &corrected) == 0;
      if (!decoded) {
        rr.failed.push_back(i);
        // A failed codeword keeps its received bytes, just as the view shows them, so the CRC
        // covers what a reader of the view would get.
        if (len) std::memcpy(dst, src, len);
        continue;
      }
      rr.corrected += static_cast<uint64_t>(corrected);
      // Only data bytes are compared: received 0x41 decoded to 0x43 is kept as mask 0x02, which
      // bytes() applies by XOR.
      if (corrected > 0)
        for (uint64_t j = 0; j < len; ++j)
          if (dst[j] != src[j])
            rr.corrections.push_back({lay.data_offset(i) + j, static_cast<uint8_t>(dst[j] ^ src[j])});
    }
    rr.crc = crc16_update(0, s.data.data(), d1 - d0);
  });
  StandardDecoding d;
  d.crc = 0xFFFF;
  for (const RangeResult& rr : res) {
    // CRC-16 is linear: running the CRC so far over rr.bytes zero bytes and XORing in the range's
    // own CRC, begun at 0, equals one pass over both. The start value 0xFFFF thus enters once, and
    // the ranges must be joined in order.
    d.crc = static_cast<uint16_t>(crc16_zeros(d.crc, rr.bytes) ^ rr.crc);
    d.corrected += rr.corrected;
    d.failed.insert(d.failed.end(), rr.failed.begin(), rr.failed.end());
    d.corrections.insert(d.corrections.end(), rr.corrections.begin(), rr.corrections.end());
    if (rr.read_failed) d.read_failed = true;
  }
  return d;
}

}  // namespace ozarn
