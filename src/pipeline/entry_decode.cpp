// Entry decoding.
//
//   blob --bch_decode_blob--> payload --crc16--> (== stored?) --unpack--> data --sha256--> (== digest?)
//                 \__ on any failure: the candidates (entry_candidates.h), the same
//                     stage for a blob in memory and a streamed one.
//
// Memory: the standard decoding of a blob in memory needs one payload-sized
// buffer besides it, released before the candidates are tried; they keep
// at most 16 codewords' data and are unpacked straight from the blob, so a
// failing entry never costs more than the blob and the decompressed output.
// A stored (level 0) payload that passes the standard decoding is checked
// in place and handed out without a further copy.
#include "pipeline/entry_decode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "common/diag.h"
#include "common/worker_pool.h"
#include "format/checksum.h"
#include "blob/cursor.h"
#include "pipeline/decode_pieces.h"
#include "pipeline/entry_candidates.h"
#include "blob/lz_unpack.h"

namespace ozarn {

namespace {

constexpr char MSG_CRC16_PREDATES[] =
    "%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive predates the CRC16 "
    "migration, or the data is corrupt; re-create it\n";
constexpr char MSG_CRC16_MISMATCH[] = "%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n";

// Held piece data: 1 MiB pieces, 32 of them in memory.
std::atomic<size_t> held_piece_size{size_t{1} << 20};
std::atomic<size_t> held_memory_pieces{32};

// Payload after the standard or a candidate decoding, checked and unpacked.
// A stored payload is verified where it lies and moved out.
bool unpack_owned(std::vector<uint8_t>& payload, uint64_t size, int level, const uint8_t* digest,
                  std::vector<uint8_t>& data, uint64_t size_limit) {
  if (level != 0) return unpack_payload(payload.data(), size, level, digest, data, size_limit);
  if (!digest_matches(payload.data(), size, digest)) return false;
  payload.resize(static_cast<size_t>(size));
  data = std::move(payload);
  return true;
}

int decode_without_bch(const uint8_t* blob, uint64_t blob_len, int level, const uint8_t* digest, uint64_t payload_size,
                       uint16_t expected_crc, std::vector<uint8_t>& data, uint64_t size_limit) {
  if (blob_len != payload_size) return -1;
  uint16_t crc = crc16(blob, static_cast<size_t>(blob_len));
  if (crc != expected_crc) {
    report_crc16_mismatch(expected_crc, crc);
    return -1;
  }
  return unpack_payload(blob, payload_size, level, digest, data, size_limit) ? 0 : -1;
}

// bch_decode_blob with ranges of whole codewords decoded on the workers; the
// same result (a failing codeword fails the whole blob) and the same count.
int decode_blob_ranges(const uint8_t* blob, uint64_t blob_len, const BlobLayout& lay, uint8_t* dst, int* corrected) {
  if (lay.payload_size <= DECODE_RANGE) return bch_decode_blob(blob, blob_len, lay.payload_size, *lay.code, dst, corrected);
  const uint64_t per_range = (DECODE_RANGE + lay.k - 1) / lay.k;  // codewords
  const size_t ranges = static_cast<size_t>((lay.codewords() + per_range - 1) / per_range);
  std::vector<int> status(ranges, -1), fixed(ranges, 0);
  parallel_for(ranges, [&](size_t i) {
    const uint64_t first = uint64_t{i} * per_range, last = std::min(lay.codewords(), first + per_range);
    const uint64_t off = lay.data_offset(first), len = std::min(lay.payload_size, lay.data_offset(last)) - off;
    const uint64_t at = lay.codeword_offset(first), stored = lay.span_bytes(first, last);
    if (at > blob_len || blob_len - at < stored) return;
    status[i] = bch_decode_blob(blob + at, stored, len, *lay.code, dst + off, &fixed[i]);
  });
  int64_t total = 0;
  for (size_t i = 0; i < ranges; ++i) {
    if (status[i] != 0) return -1;
    total += fixed[i];
  }
  if (corrected) *corrected = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
  return 0;
}

}  // namespace

HeldBudget held_budget() {
  return {held_piece_size.load(std::memory_order_relaxed), held_memory_pieces.load(std::memory_order_relaxed)};
}

void set_held_budget(HeldBudget b) {
  held_piece_size.store(b.piece_size, std::memory_order_relaxed);
  held_memory_pieces.store(b.memory_pieces, std::memory_order_relaxed);
}

void report_crc16_mismatch(uint16_t stored, uint16_t computed) {
  if (stored == 0)
    report(MSG_CRC16_PREDATES, static_cast<unsigned>(computed));
  else
    report(MSG_CRC16_MISMATCH, static_cast<unsigned>(stored), static_cast<unsigned>(computed));
}

int decode_entry_blob(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id,
                      const uint8_t* digest, uint64_t payload_size, uint16_t expected_crc, std::vector<uint8_t>& data,
                      int* corrected, uint64_t size_limit) {
  if (corrected) *corrected = 0;
  if (!has_bch)
    return decode_without_bch(blob, blob_len, level, digest, payload_size, expected_crc, data, size_limit);

  BlobLayout lay;
  if (!blob_layout_of(true, code_id, payload_size, blob_len, lay)) return -1;

  // Standard decoding.
  bool standard_ok = false;
  uint16_t last_crc = 0;
  {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(payload_size, 1)));
    int fixed = 0;
    if (decode_blob_ranges(blob, blob_len, lay, buffer.data(), &fixed) == 0) {
      standard_ok = true;
      if (corrected) *corrected = fixed;
      last_crc = crc16(buffer.data(), static_cast<size_t>(payload_size));
      if (last_crc == expected_crc && unpack_owned(buffer, payload_size, level, digest, data, size_limit)) return 0;
    }
  }

  // Candidates: the same stage as for a streamed blob, reading this one.
  MemorySource src(blob, static_cast<size_t>(blob_len));
  CodewordCursor reader(src, lay);
  EntryCandidates cands;
  for (uint64_t i = 0; i < lay.codewords(); ++i) {
    bool ok = false;
    int n = 0;
    if (!reader.next(ok, n)) return -1;
    cands.see(reader, ok);
  }
  MemorySink out;
  uint64_t size = 0;
  const EntryBlobInfo info{level, true, code_id, digest, payload_size, blob_len, expected_crc, size_limit};
  if (cands.decide(reader, info, standard_ok, out, &size) != StreamDecodeStatus::ok) return -1;
  data = std::move(out.bytes);
  return 0;
}

namespace {

StreamDecodeStatus from_unpack(int r) {
  return r == UNPACK_SINK_FAILED ? StreamDecodeStatus::write_failed : StreamDecodeStatus::corrupt;
}

// alone: the standard decoding alone, silently (no candidates, no message).
StreamDecodeStatus decode_stream_without_bch(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data,
                                             uint64_t* data_size, bool alone) {
  if (info.blob_size != info.payload_size) return StreamDecodeStatus::corrupt;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK, std::max<uint64_t>(info.blob_size, 1))));
  Unpacker up(info.level, info.payload_size, info.size_limit, data);
  uint16_t crc = 0xFFFF;
  for (uint64_t left = info.blob_size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!read_exact(blob, chunk.data(), n)) return StreamDecodeStatus::read_failed;
    crc = crc16_update(crc, chunk.data(), n);
    if (up.add(chunk.data(), n) == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
    left -= n;
  }
  if (crc != info.crc16) {
    if (!alone) report_crc16_mismatch(info.crc16, crc);
    return StreamDecodeStatus::corrupt;
  }
  int r = up.finish(info.digest);
  if (r != UNPACK_OK) return from_unpack(r);
  *data_size = up.size();
  return StreamDecodeStatus::ok;
}

StreamDecodeStatus decode_stream_with_bch(ByteSource& blob, const EntryBlobInfo& info, const BchCode& code,
                                          ByteSink& data, int* corrected, uint64_t* data_size, bool alone) {
  const uint64_t L = info.payload_size;
  CodewordCursor reader(blob, blob_layout(&code, L));

  // Standard decoding, and the baseline of the candidates: every codeword
  // decoded, the received data where it does not decode.  The candidates of
  // the codewords that fail are taken on the way.
  bool standard_ok = true;
  int64_t fixed = 0;
  EntryCandidates cands;
  {
    Unpacker up(info.level, L, info.size_limit, data);
    while (reader.more()) {
      bool ok = false;
      int n = 0;
      if (!reader.next(ok, n)) return StreamDecodeStatus::read_failed;
      if (ok && standard_ok) {
        fixed += n;
        if (up.add(reader.data(), reader.len()) == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
      }
      if (!ok) {
        standard_ok = false;
        if (alone) return StreamDecodeStatus::corrupt;
      }
      cands.see(reader, ok);
    }
    if (standard_ok) {
      if (corrected) *corrected = fixed > INT32_MAX ? INT32_MAX : static_cast<int>(fixed);
      if (cands.baseline_crc() == info.crc16) {
        int r = up.finish(info.digest);
        if (r == UNPACK_OK) {
          *data_size = up.size();
          return StreamDecodeStatus::ok;
        }
        if (r == UNPACK_SINK_FAILED) return StreamDecodeStatus::write_failed;
      }
    }
  }
  if (alone) return StreamDecodeStatus::corrupt;
  return cands.decide(reader, info, standard_ok, data, data_size);
}

// A blob small enough to be held: the whole-buffer decoding.
StreamDecodeStatus decode_held(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                               uint64_t* data_size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<uint64_t>(info.blob_size, 1)));
  if (!read_exact(blob, bytes.data(), static_cast<size_t>(info.blob_size))) return StreamDecodeStatus::read_failed;
  std::vector<uint8_t> out;
  if (decode_entry_blob(bytes.data(), info.blob_size, info.level, info.has_bch, info.code_id, info.digest,
                        info.payload_size, info.crc16, out, corrected, info.size_limit) != 0)
    return StreamDecodeStatus::corrupt;
  if (data.write(out.data(), out.size()) != 0) return StreamDecodeStatus::write_failed;
  *data_size = out.size();
  return StreamDecodeStatus::ok;
}

}  // namespace

EntryBlobInfo blob_info_of(const EntryRecord& rec) {
  EntryBlobInfo info;
  info.level = rec.level;
  info.has_bch = rec.has_bch();
  info.code_id = rec.code_id();
  info.digest = rec.digest.data();
  info.payload_size = rec.payload_size;
  info.blob_size = rec.stored_size;
  info.crc16 = rec.crc16;
  info.size_limit = rec.original_size;
  return info;
}

namespace {

StreamDecodeStatus decode_stream(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                 uint64_t* data_size, bool alone) {
  if (corrected) *corrected = 0;
  uint64_t ignored = 0;
  if (!data_size) data_size = &ignored;
  *data_size = 0;
  StreamDecodeStatus status = StreamDecodeStatus::corrupt;
  if (!info.has_bch) {
    if (info.blob_size == info.payload_size && decoded_at_once(blob, info, nullptr, data, corrected, data_size, &status))
      return status;
    return decode_stream_without_bch(blob, info, data, data_size, alone);
  }
  BlobLayout lay;
  if (!blob_layout_of(true, info.code_id, info.payload_size, info.blob_size, lay)) return StreamDecodeStatus::corrupt;
  const BchCode* code = lay.code;
  // An empty payload is one codeword of parity alone.
  if (info.payload_size == 0)
    return alone ? StreamDecodeStatus::corrupt : decode_held(blob, info, data, corrected, data_size);
  if (decoded_at_once(blob, info, code, data, corrected, data_size, &status)) return status;
  return decode_stream_with_bch(blob, info, *code, data, corrected, data_size, alone);
}

}  // namespace

StreamDecodeStatus decode_entry_stream(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                       uint64_t* data_size) {
  return decode_stream(blob, info, data, corrected, data_size, false);
}

StreamDecodeStatus decode_entry_standard(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                         uint64_t* data_size) {
  return decode_stream(blob, info, data, corrected, data_size, true);
}

}  // namespace ozarn
