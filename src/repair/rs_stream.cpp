/*
 * Serves the data bytes of a blob stored as Reed–Solomon blocks without ever holding the whole
 * decoded blob. The scan walks the blocks in parallel and leaves a bitmap of those that had
 * symbols corrected; positional reads consult it to choose between copying and decoding. Since
 * only the scan writes the bitmap, it has to finish before the first read, and reads then share it
 * without a lock. Sequential reads are positional reads plus a cursor, the one member a read
 * changes.
 */
#include "repair/rs_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/worker_pool.h"
#include "common/workers.h"
#include "blob/layout.h"
#include "repair/rs.h"

namespace ozarn {

namespace {

constexpr uint64_t READ_BLOCKS = 128;   // blocks fetched per outer read in read_at (~32 KiB, on the stack)
constexpr uint64_t SCAN_BLOCKS = 2048;  // blocks per piece of the first pass (~510 KiB stored)

}  // namespace

// The block count rounds up through the remainder, as adding k - 1 first could overflow for a huge
// inner_len. With p = 32, k is 223, so 500 inner bytes give 2 + 1 = 3 blocks and one bitmap word.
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
  const uint64_t pieces = (blocks_ + SCAN_BLOCKS - 1) / SCAN_BLOCKS;
  // Rounds of a few pieces per worker, each piece with its own buffer and
  // its own words of the bitmap (SCAN_BLOCKS is a multiple of 64).
  const size_t per_round = static_cast<size_t>(std::min<uint64_t>(pieces, 2 * uint64_t{worker_count()}));
  std::vector<std::vector<uint8_t>> buffers(per_round);
  struct Result {
    int status = 0;  // 0, -1 a block that does not decode, -2 a read error
    uint64_t corrected = 0;
  };
  std::vector<Result> results(per_round);
  uint64_t total = 0;
  bool failed = false, unreadable = false;
  // An empty blob has no pieces: per_round is 0, the loop is skipped and the result is 0 with
  // nothing corrected.
  for (uint64_t first = 0; first < pieces; first += per_round) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(per_round, pieces - first));
    const bool decode = !failed;  // after a failure the rest is only read, for a read error
    parallel_for(count, [&](size_t i) {
      Result& r = results[i];
      // The slots are reused from round to round, so an old status or count must not be added
      // again.
      r = Result{};
      const uint64_t b = (first + i) * SCAN_BLOCKS;
      const uint64_t m = std::min(SCAN_BLOCKS, blocks_ - b);
      const uint64_t data = std::min(m * k_, len_ - b * k_);  // the last block may be short
      // For 500 inner bytes and p = 32, m = 3 blocks hold 500 + 96 = 596 stored bytes, the last
      // block being 54 data and 32 parity bytes.
      const uint64_t stored = data + m * static_cast<uint64_t>(p_);
      std::vector<uint8_t>& chunk = buffers[i];
      chunk.resize(static_cast<size_t>(stored));
      if (!read_exact_at(outer_, b * stride, chunk.data(), chunk.size())) {
        r.status = -2;
        return;
      }
      if (!decode) return;
      uint8_t scratch[RS_SYMBOLS];
      for (uint64_t j = 0; j < m; ++j) {
        const uint64_t len = std::min(k_, len_ - (b + j) * k_);
        int c = 0;
        // The decoded bytes are dropped here; only the verdict and the count of corrections
        // matter.
        if (rs_decode_block(chunk.data() + j * stride, len + p_, len, p_, scratch, &c) != 0) {
          r.status = -1;
          return;
        }
        if (c > 0) damaged_[(b + j) >> 6] |= uint64_t{1} << ((b + j) & 63);
        r.corrected += static_cast<uint64_t>(c);
      }
    });
    for (size_t i = 0; i < count; ++i) {
      if (results[i].status == -2) unreadable = true;
      if (results[i].status == -1) failed = true;
      total += results[i].corrected;
    }
  }
  if (unreadable) return -2;
  if (failed) return -1;
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  return 0;
}

int64_t RsDecodedSource::read(uint8_t* buf, size_t n) {
  const int64_t got = read_at(pos_, buf, n);
  // An error leaves the cursor where it was, so a repeated call starts at the same byte.
  if (got > 0) pos_ += static_cast<uint64_t>(got);
  return got;
}

int RsDecodedSource::rewind() {
  // The bitmap stays valid, so no new scan is needed.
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
    // With k = 223, a read of 10 bytes at offset 220 has b = 0 and last = 229 / 223 = 1, so two
    // blocks are fetched; the first gives 3 bytes and the second 7.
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
        // Decoding goes through a buffer of its own because the caller may want only part of the
        // block.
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
