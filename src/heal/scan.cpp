// The walk of scan_archive: headers through the iterator's correcting mode,
// then each entry's blob a codeword at a time (memory: one codeword, and
// the patches found).
#include "heal/scan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "blob/layout.h"
#include "blob/stream.h"
#include "common/file.h"
#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/header_fix.h"
#include "heal/messages.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

namespace {

constexpr uint64_t RUN_BYTES = uint64_t{1} << 20;

// Bytes [at, at + n) of the archive; false when the file ends first.
bool read_span(FILE* f, uint64_t at, uint8_t* out, uint64_t n) {
  return file_seek(f, static_cast<int64_t>(at)) == 0 && read_bytes(f, out, n) == n;
}

// An entry's blob as stored, with the patches found in it applied.
class PatchedBlob final : public ByteSource {
 public:
  PatchedBlob(FILE* f, uint64_t begin, uint64_t size, const BytePatch* first, const BytePatch* last)
      : f_(f), begin_(begin), size_(size), first_(first), last_(last) {}
  int64_t read(uint8_t* buf, size_t n) override {
    const uint64_t take = std::min<uint64_t>(n, size_ - pos_);
    if (take == 0) return 0;
    if (!read_span(f_, begin_ + pos_, buf, take)) return -1;
    const uint64_t lo = begin_ + pos_, hi = lo + take;
    for (const BytePatch* p = first_; p != last_; ++p)
      if (p->offset >= lo && p->offset < hi) buf[p->offset - lo] = p->value;
    pos_ += take;
    return static_cast<int64_t>(take);
  }
  int rewind() override {
    pos_ = 0;
    return 0;
  }

 private:
  FILE* f_;
  uint64_t begin_, size_, pos_ = 0;
  const BytePatch* first_;
  const BytePatch* last_;
};

// The codewords of a BCH entry: corrections into patches, the CRC-16 of the
// corrected payload into *crc.  nullptr, or the reason it fails.
const char* check_codewords(FILE* f, const EntryStep& step, std::vector<BytePatch>& patches, uint64_t* fixed,
                            uint16_t* crc) {
  const EntryRecord& rec = step.rec;
  BlobLayout lay;
  if (!blob_layout_of(true, rec.code_id(), rec.payload_size, rec.stored_size, lay)) return heal_msg::WHY_HEADER;
  const BchCode* code = lay.code;
  std::vector<uint8_t> cw(lay.k + lay.p);
  uint64_t positions[BCH_MAX_POSITIONS];
  for (uint64_t c = 0; c < lay.codewords(); ++c) {
    const uint64_t len = lay.data_len(c), size = lay.codeword_len(c);
    const uint64_t at = step.blob_offset + lay.codeword_offset(c);
    if (!read_span(f, at, cw.data(), size)) return heal_msg::WHY_READ;
    const int n = bch_locate_errors(cw.data(), size, len, *code, positions);
    if (n < 0) return heal_msg::WHY_BCH;
    if (n > 0) {
      for (int e = 0; e < n; ++e) cw[positions[e] / 8] ^= static_cast<uint8_t>(0x80 >> (positions[e] % 8));
      if (bch_locate_errors(cw.data(), size, len, *code, positions) != 0) return heal_msg::WHY_BCH;
      // Two flips may fall into one byte: one patch per byte, in order.
      uint64_t last = UINT64_MAX;
      for (int e = 0; e < n; ++e) {
        const uint64_t byte = positions[e] / 8;
        if (byte != last) patches.push_back({at + byte, cw[byte]});
        last = byte;
      }
      ++*fixed;
    }
    *crc = crc16_update(*crc, cw.data(), len);
  }
  return nullptr;
}

// The CRC-16 of a blob stored without BCH (the payload is the blob).
const char* check_plain(FILE* f, const EntryStep& step, uint16_t* crc) {
  std::vector<uint8_t> buf(std::min<uint64_t>(RUN_BYTES, step.rec.stored_size));
  for (uint64_t done = 0; done < step.rec.stored_size;) {
    const uint64_t n = std::min<uint64_t>(buf.size(), step.rec.stored_size - done);
    if (!read_span(f, step.blob_offset + done, buf.data(), n)) return heal_msg::WHY_READ;
    *crc = crc16_update(*crc, buf.data(), n);
    done += n;
  }
  return nullptr;
}

// An entry whose bytes were corrected: its data decoded through the
// patches must pass the CRC-16 and the SHA-256 of its header.
bool proves_right(FILE* f, const EntryStep& step, const std::vector<BytePatch>& patches, size_t first) {
  PatchedBlob blob(f, step.blob_offset, step.rec.stored_size, patches.data() + first,
                   patches.data() + patches.size());
  NullSink sink;
  int corrected = 0;
  uint64_t size = 0;
  return decode_entry_standard(blob, blob_info_of(step.rec), sink, &corrected, &size) == StreamDecodeStatus::ok &&
         corrected == 0 &&
         size == step.rec.original_size;
}

}  // namespace

ScanResult scan_archive(const char* archive) {
  ScanResult r;
  File f;
  uint32_t count = 0;
  uint64_t size = 0;
  if ((r.status = open_archive(archive, f, &count, &size)) != 0) return r;
  EntryIterator it(f.get(), size, WalkMode::CORRECT);
  // A path met twice, or one no writer stores, is a damaged path (no
  // checksum covers it): only a record can put it back.
  std::unordered_set<std::string> paths;
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      if (step.marker_missing)
        r.problems.push_back({"", step.offset, heal_msg::WHY_END});
      else if (!step.marker_is_last)  // -t fails such an archive too
        // A zeroed header reads as an end marker with the entries after it.
        r.problems.push_back({"", step.offset, it.header_follows_marker() ? heal_msg::WHY_WALK : heal_msg::WHY_TAIL});
      break;
    }
    if (step.kind != StepKind::ENTRY) {
      r.problems.push_back({"", step.offset, heal_msg::WHY_WALK});
      break;
    }
    ++r.entries;
    const EntryStep s = step;  // the iterator's step is overwritten by reads below
    const size_t first = r.patches.size();
    if (s.corrected_bits > 0) {
      uint8_t h[ENTRY_HEADER_SIZE];
      if (!read_span(f.get(), s.offset, h, sizeof h) || correct_header_bits(h, current_header_layout().crc_len) <= 0) {
        r.problems.push_back({s.rec.path, s.offset, heal_msg::WHY_HEADER});
        break;
      }
      uint8_t old[ENTRY_HEADER_SIZE];
      (void)read_span(f.get(), s.offset, old, sizeof old);
      for (size_t i = 0; i < sizeof h; ++i)
        if (h[i] != old[i]) r.patches.push_back({s.offset + i, h[i]});
      ++r.headers_fixed;
    }
    const char* why = nullptr;
    if (!s.blob_fits)
      why = heal_msg::WHY_CUT;
    else if (s.path_unsafe)
      why = heal_msg::WHY_PATH;
    else if (!paths.insert(s.rec.path).second)
      why = heal_msg::WHY_TWICE;
    uint64_t fixed = 0;
    if (!why && !s.rec.is_directory()) {
      uint16_t crc = 0xFFFF;
      why = s.rec.has_bch() ? check_codewords(f.get(), s, r.patches, &fixed, &crc) : check_plain(f.get(), s, &crc);
      if (!why && crc != s.rec.crc16) why = heal_msg::WHY_CRC;
    }
    if (!why && r.patches.size() > first && !s.rec.is_directory() && !proves_right(f.get(), s, r.patches, first))
      why = heal_msg::WHY_PROOF;
    if (why) {
      r.patches.resize(first);
      r.problems.push_back({s.rec.path, s.offset, why});
      if (s.corrected_bits > 0) --r.headers_fixed;
      if (!s.blob_fits) break;
      continue;
    }
    r.codewords_fixed += fixed;
    (void)file_seek(f.get(), static_cast<int64_t>(s.extent_end()));
  }
  return r;
}

}  // namespace ozarn
