/*
 * Gathers possible repairs of single codewords and tests each against the entry's checks. During
 * the first reading, see() must get the codewords in payload order, since it chains them into the
 * baseline CRC that every patch's delta builds on. decide() comes afterwards, narrows the patches
 * by CRC-16 and unpacks the payload again for those left.
 */
#include "pipeline/entry_candidates.h"

#include <algorithm>

#include "bch/candidates.h"
#include "blob/crc_delta.h"
#include "blob/lz_unpack.h"
#include "format/checksum.h"

namespace ozarn {

bool EntryCandidates::full() const { return static_cast<int>(patches_.size()) >= BCH_MAX_CANDIDATES; }

bool EntryCandidates::add(const CodewordCursor& r) {
  const BchCode& code = *r.layout().code;
  const size_t len = r.len();
  found_.resize(static_cast<size_t>(BCH_MAX_CANDIDATES) * std::max<size_t>(len, 1));
  const int n = bch_codeword_candidates(r.word(), len + r.layout().p, len, code, found_.data(), BCH_MAX_CANDIDATES);
  if (n < 0) return false;
  // Two candidates of different codewords are the same payload exactly
  // when both are the baseline.
  const size_t first = patches_.size();
  for (int i = 0; i < n && !full(); ++i) {
    const uint8_t* cand = found_.data() + static_cast<size_t>(i) * len;
    const bool base = std::equal(cand, cand + len, r.data());
    bool seen = false;
    // Bytes are compared only from `first` on: those patches belong to this codeword, so their
    // data is len bytes long too.
    for (size_t j = 0; j < patches_.size() && !seen; ++j)
      seen = (base && patches_[j].is_baseline) ||
             (j >= first && std::equal(cand, cand + len, patches_[j].data.begin()));
    if (seen) continue;
    Patch p;
    p.index = r.index();
    p.data.assign(cand, cand + len);
    // The last argument is the number of payload bytes after this codeword: with a payload of
    // 1000, offset 200 and len 100 it is 700.
    p.delta = crc16_delta(r.data(), cand, len, r.layout().payload_size - r.offset() - len);
    p.is_baseline = base;
    patches_.push_back(std::move(p));
  }
  return true;
}

void EntryCandidates::see(const CodewordCursor& r, bool decoded) {
  base_crc_ = crc16_update(base_crc_, r.data(), r.len());
  // The CRC above still takes in every codeword once collecting has stopped.
  if (!decoded && !storage_failed_ && !full()) storage_failed_ = !add(r);
}

StreamDecodeStatus EntryCandidates::decide(CodewordCursor& reader, const EntryBlobInfo& info, bool standard_ok,
                                           ByteSink& data, uint64_t* data_size) {
  const uint64_t words = reader.layout().codewords();
  // Every codeword decoded but the checks failed: the candidates of each
  // codeword in turn, from a second reading.
  if (standard_ok) {
    if (reader.rewind() != 0) return StreamDecodeStatus::read_failed;
    for (uint64_t i = 0; i < words && !storage_failed_ && !full(); ++i) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      // Calls add() and not see(), which would run the payload through base_crc_ twice.
      storage_failed_ = !add(reader);
    }
  }
  // A storage failure also drops the patches already gathered.
  if (storage_failed_ || patches_.empty()) {
    if (standard_ok) report_crc16_mismatch(info.crc16, base_crc_);
    return StreamDecodeStatus::corrupt;
  }
  uint16_t last_crc = base_crc_;
  for (const Patch& p : patches_) {
    // A baseline of 0x1234 with delta 0x00FF gives 0x12CB, without reading the blob.
    last_crc = static_cast<uint16_t>(base_crc_ ^ p.delta);
    if (last_crc != info.crc16) continue;
    // The candidate's payload, from the blob once more.
    if (data.restart() != 0) return StreamDecodeStatus::write_failed;
    if (reader.rewind() != 0) return StreamDecodeStatus::read_failed;
    Unpacker up(info.level, info.payload_size, info.size_limit, data);
    int r = UNPACK_OK;
    for (uint64_t i = 0; i < words && r == UNPACK_OK; ++i) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      r = up.add(reader.index() == p.index ? p.data.data() : reader.data(), reader.len());
    }
    if (r == UNPACK_OK) r = up.finish(info.digest);
    if (r == UNPACK_OK) {
      *data_size = up.size();
      return StreamDecodeStatus::ok;
    }
    // Other unpacking failures reject only this patch; the next match restarts the sink and
    // rewinds the reader.
    if (r == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
  }
  report_crc16_mismatch(info.crc16, last_crc);
  return StreamDecodeStatus::corrupt;
}

}  // namespace ozarn
