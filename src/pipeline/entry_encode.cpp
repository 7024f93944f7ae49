// Entry encoding: digest of the data, lzip member (kept only when shorter
// than the data), BCH code choice from the payload size, CRC-16 of the
// payload.
#include "pipeline/entry_encode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "bch/encode.h"
#include "bch/gf.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/encode_parts.h"
#include "pipeline/output_store.h"

namespace ozarn {

namespace {

// Payloads up to this size get their parity in one piece.
constexpr uint64_t PROTECT_RANGE = uint64_t{4} << 20;

}  // namespace

const BchCode* largest_code_of_t(int t) {
  for (uint32_t id = 1; id <= static_cast<uint32_t>(BCH_CODE_COUNT); ++id) {
    const BchCode* c = bch_code_by_id(id);
    if (c && c->m == 22 && c->t == t) return c;
  }
  return nullptr;
}

namespace {

// Shared by both forms of encode_entry_payload; movable, when given, owns
// data and becomes the payload when the data is stored.
int encode_payload(const uint8_t* data, uint64_t size, std::vector<uint8_t>* movable, int level,
                   const EncodeOptions& options, EntryPayload& out) {
  sha256(data, static_cast<size_t>(size), out.digest.data());
  out.payload.clear();
  out.level_used = 0;
  bool compressed = false;
  if (level >= 1 && level <= 9) {
    // A member that reaches the data's length will be discarded anyway;
    // stopping there keeps memory and time bounded for incompressible data.
    int r = lz_compress_payload(data, size, level, out.payload, size);
    if (r < 0) return -1;
    if (r == 0 && out.payload.size() < size) {
      compressed = true;
      out.level_used = level;
      if (out.payload.capacity() > 2 * out.payload.size() + LZ_READ_CHUNK) out.payload.shrink_to_fit();
    }
  }
  if (!compressed) {
    if (movable) {
      out.payload = std::move(*movable);
    } else {
      out.payload.assign(data, data + size);
    }
  }
  if (options.pinned) {
    out.code = options.pinned;
  } else if (options.t == 0) {
    out.code = nullptr;
  } else {
    out.code = bch_pick_code(out.payload.size(), options.t);
    if (!out.code) out.code = largest_code_of_t(options.t);
    if (!out.code) return -1;
  }
  out.crc16 = crc16(out.payload.data(), out.payload.size());
  return 0;
}

}  // namespace




uint64_t protect_payload(const uint8_t* payload, uint64_t size, const BchCode& code, uint8_t* dst) {
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  if (size <= PROTECT_RANGE || k == 0) return bch_encode_blob(payload, size, code, dst);
  // Whole codewords per range: each range is a blob of its own whose bytes
  // are exactly that part of the whole blob.
  const uint64_t per_range = (PROTECT_RANGE + k - 1) / k * k;
  const size_t ranges = static_cast<size_t>((size + per_range - 1) / per_range);
  std::vector<uint64_t> written(ranges, 0);
  parallel_for(ranges, [&](size_t i) {
    const uint64_t off = uint64_t{i} * per_range;
    const uint64_t len = std::min(per_range, size - off);
    written[i] = bch_encode_blob(payload + off, len, code, dst + off / k * (k + p));
  });
  uint64_t total = 0;
  for (uint64_t w : written) {
    if (w == 0) return 0;
    total += w;
  }
  return total;
}

int encode_entry_payload(const uint8_t* data, uint64_t size, int level, const EncodeOptions& options,
                         EntryPayload& out) {
  return encode_payload(data, size, nullptr, level, options, out);
}

int encode_entry_payload(std::vector<uint8_t>&& data, int level, const EncodeOptions& options, EntryPayload& out) {
  return encode_payload(data.data(), data.size(), &data, level, options, out);
}

namespace {

// The data read once more (or for the first time at level 0) and written
// as a stored payload.  With expect, the reading must match it.
StreamEncodeStatus store_stream(ByteSource& data, const EncodeOptions& options, ByteSink& blob,
                                const StreamedEntry* expect, StreamedEntry& out) {
  BlobWriter w(options, blob);
  if (!w.valid()) return StreamEncodeStatus::encode_failed;
  HashedReader in(data);
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return StreamEncodeStatus::read_failed;
    if (w.add(in.chunk.data(), static_cast<size_t>(n)) != 0) return StreamEncodeStatus::write_failed;
  }
  if (w.finish() != 0) return w.valid() ? StreamEncodeStatus::write_failed : StreamEncodeStatus::encode_failed;
  in.sha.final(out.digest.data());
  if (expect && (in.total != expect->data_size || out.digest != expect->digest)) return StreamEncodeStatus::changed;
  out.level_used = 0;
  out.data_size = in.total;
  fill_streamed(w, out);
  return StreamEncodeStatus::ok;
}



}  // namespace

namespace {

// The first reading of a file at level 1..9, one member after the other:
// the digest in first, the member stream in w, kept when it is shorter than
// the data.
FirstReading read_compressing(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                              StreamedEntry& first, bool& kept) {
  kept = false;
  // A large input has touched all of an encoder's tables: it is closed
  // afterwards rather than kept for the next entry.
  std::unique_ptr<LZ_Encoder, EncoderCloser> e(take_encoder(level));
  if (!e) return FirstReading::encode_failed;
  MemberStream member(e.get(), w);
  HashedReader in(data);
  // Data above the one-member limit becomes one member per split-size
  // piece, each given up on its own when it grows past its data by a
  // sixteenth and 64 KiB (lz_compress_payload).
  const uint64_t split = lz_member_split_size(level, expected_size);
  uint64_t member_in = 0, member_start = 0;
  bool several = false;
  StreamStep r = STEP_OK;
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return FirstReading::read_failed;
    const uint8_t* p = in.chunk.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0 && r == STEP_OK) {
      if (member_in == split) {
        // More data after a full member: that member ends, the next begins.
        r = member.finish(std::max(expected_size, in.total));
        if (r != STEP_OK) break;
        if (member_too_long(split, member.produced() - member_start)) {
          r = STEP_GAVE_UP;
          break;
        }
        if (LZ_compress_restart_member(e.get(), LZ_MEMBER_SIZE) != 0 || LZ_compress_errno(e.get()) != LZ_ok)
          return FirstReading::encode_failed;
        member_in = 0;
        member_start = member.produced();
        several = true;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, split - member_in));
      r = member.feed(p, take, std::max(expected_size, in.total));
      member_in += take;
      p += take;
      left -= take;
    }
    if (r == STEP_LZ_FAILED) return FirstReading::encode_failed;
    if (r == STEP_SINK_FAILED) return FirstReading::write_failed;
  }
  if (r == STEP_OK) {
    r = member.finish(in.total);
    if (r == STEP_LZ_FAILED) return FirstReading::encode_failed;
    if (r == STEP_SINK_FAILED) return FirstReading::write_failed;
    kept = r == STEP_OK && member.produced() < in.total &&
           !(several && member_too_long(member_in, member.produced() - member_start));
  }
  in.sha.final(first.digest.data());
  first.data_size = in.total;
  return FirstReading::done;
}

}  // namespace

StreamEncodeStatus encode_entry_stream(ByteSource& data, uint64_t expected_size, int level,
                                       const EncodeOptions& options, ByteSink& blob, StreamedEntry& out) {
  out = StreamedEntry{};
  if (level < 1 || level > 9) return store_stream(data, options, blob, nullptr, out);

  // First reading: digest and compression, the members on the workers when
  // there are several and the source can be read out of order.
  StreamedEntry first;
  bool kept = false;
  {
    std::optional<BlobWriter> w(std::in_place, options, blob);
    if (!w->valid()) return StreamEncodeStatus::encode_failed;
    uint8_t probe;
    const bool on_workers = worker_pool().threads() > 0 && expected_size > lz_one_member_limit(level) &&
                            data.read_at(0, &probe, 1) == 1;
    FirstReading r = on_workers ? read_compressing_members(data, expected_size, level, *w, first, kept)
                                : read_compressing(data, expected_size, level, *w, first, kept);
    if (r == FirstReading::fallback) {
      if (blob.restart() != 0) return StreamEncodeStatus::write_failed;
      if (data.rewind() != 0) return StreamEncodeStatus::read_failed;
      w.emplace(options, blob);
      r = read_compressing(data, expected_size, level, *w, first, kept);
    }
    switch (r) {
      case FirstReading::done:
      case FirstReading::fallback:
        break;
      case FirstReading::read_failed:
        return StreamEncodeStatus::read_failed;
      case FirstReading::encode_failed:
        return StreamEncodeStatus::encode_failed;
      case FirstReading::write_failed:
        return StreamEncodeStatus::write_failed;
    }
    if (kept) {
      if (w->finish() != 0) return StreamEncodeStatus::write_failed;
      first.level_used = level;
      fill_streamed(*w, first);
      out = first;
      return StreamEncodeStatus::ok;
    }
  }
  // Compression did not pay: the entry is stored, from a second reading.
  if (blob.restart() != 0) return StreamEncodeStatus::write_failed;
  if (data.rewind() != 0) return StreamEncodeStatus::read_failed;
  return store_stream(data, options, blob, &first, out);
}

}  // namespace ozarn
