/*
 * Identifies a compressed file by its first bytes and works out the original size from stored
 * metadata, without decompressing anything. recognise picks one reader by magic number. The xz and
 * lzip readers walk from the end of the file backwards, because their sizes stand at the end of
 * each part; the zstd reader walks forwards from frame to frame, and the zip reader finds its
 * directory from the tail. Sizes and offsets found in the file are checked against its real size
 * before they are used, and a failed check ends in a result with a damage text and no original
 * size.
 */
#include "packgauge/recognise.h"

#include <cstring>
#include <vector>

#include "common/file.h"
#include "format/checksum.h"
#include "format/container.h"
#include "packgauge/archive_list.h"

namespace ozarn::gauge {

namespace {

constexpr uint64_t MAX_XZ_INDEX = 64ull << 20;  // bytes of one xz index read at once

constexpr char NOTE_NEEDS_DECOMPRESSING[] = "size needs decompressing";
constexpr char NOTE_GZIP_TRAILER[] = "size from the gzip trailer (last member, modulo 4 GiB)";

bool read_at(FILE* f, uint64_t size, uint64_t off, void* buf, size_t n) {
  // Comparing n with size - off avoids the overflow that off + n could have; the first test keeps
  // that subtraction from wrapping. With size 10 and off 8, a read of 4 fails because only 2 bytes
  // remain.
  if (off > size || n > size - off) return false;
  if (file_seek(f, static_cast<int64_t>(off)) != 0) return false;
  return read_bytes(f, buf, n) == n;
}

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Goes from the last byte down, so the bytes 50 4b 05 06 give 0x06054b50. n may be at most 8.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// a + b, false on overflow.
bool add_to(uint64_t& a, uint64_t b) {
  if (b > UINT64_MAX - a) return false;
  a += b;
  return true;
}

Recognition damaged(Recognition r, const char* why) {
  r.damage = why;
  // A size summed before the damage was met would be misleading, so it is dropped; other fields,
  // such as the entry count, stay.
  r.original.reset();
  return r;
}

Recognition read_ozarn(FILE* f, uint64_t size) {
  Recognition r{"ozarn", {}, {}, {}, {}};
  if (file_seek(f, 0) != 0) return damaged(r, "cannot read the archive header");
  uint8_t version = 0;
  uint32_t count = 0;
  int h = read_archive_header(f, &version, &count);
  if (h == -2) {
    r.damage = "archive of unsupported version " + std::to_string(version);
    return r;
  }
  if (h != 0) return damaged(r, "bad archive header");
  OzarnSummary s = walk_ozarn_entries(f, size);
  // Set before the damage test, so a broken archive still reports how many entries were collected.
  r.entries = s.rows.size();
  if (!s.damage.empty()) {
    r.damage = s.damage;
    return r;
  }
  if (s.saturated) return damaged(r, "sizes overflow");
  r.original = s.original;
  return r;
}

Recognition read_zip(FILE* f, uint64_t size) {
  Recognition r{"zip", {}, {}, {}, {}};
  // The end of central directory record (22 bytes and a comment of at most
  // 65535 bytes) lies in the last 65557 bytes.
  uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  std::vector<uint8_t> buf(tail);
  if (tail < 22 || !read_at(f, size, size - tail, buf.data(), tail)) return damaged(r, "too short for a zip file");
  int64_t at = -1;
  // Searching backwards finds the last record first. The comment length must fit in the bytes that
  // follow, which rejects many chance matches of the signature inside a comment.
  for (int64_t i = static_cast<int64_t>(tail) - 22; i >= 0; --i) {
    const uint8_t* p = &buf[static_cast<size_t>(i)];
    if (le(p, 4) == 0x06054b50 && static_cast<uint64_t>(i) + 22 + le(p + 20, 2) <= tail) {
      at = i;
      break;
    }
  }
  if (at < 0) return damaged(r, "no end of central directory (truncated?)");
  const uint8_t* e = &buf[static_cast<size_t>(at)];
  // Turns the buffer index into a file position: with size 100000 the tail starts at 34443, and
  // index 65535 gives 99978, 22 bytes before the end.
  uint64_t eocd = size - tail + static_cast<uint64_t>(at);
  uint64_t entries = le(e + 10, 2), cd_size = le(e + 12, 4), cd_offset = le(e + 16, 4);
  if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    // Values at their maximum mean "see the zip64 record" when there is
    // one; without it they are taken as they are.
    uint8_t loc[20], z[56];
    // The zip64 locator, when present, is the 20 bytes directly before the end record, and its
    // bytes 8 to 15 hold the position of the zip64 record.
    if (eocd >= 20 && read_at(f, size, eocd - 20, loc, 20) && le(loc, 4) == 0x07064b50) {
      if (!read_at(f, size, le(loc + 8, 8), z, 56) || le(z, 4) != 0x06064b50)
        return damaged(r, "zip64 end record missing");
      entries = le(z + 32, 8);
      cd_size = le(z + 40, 8);
      cd_offset = le(z + 48, 8);
    }
  }
  if (cd_offset > eocd || cd_size > eocd - cd_offset) return damaged(r, "central directory outside the file");
  // An entry takes at least 46 bytes, so a directory of 100 bytes can hold two at most. This also
  // bounds the loop below, whatever count the file claims.
  if (entries > cd_size / 46) return damaged(r, "central directory too small for its entries");
  uint64_t total = 0, pos = cd_offset, end = cd_offset + cd_size;
  for (uint64_t i = 0; i < entries; ++i) {
    uint8_t h[46];
    if (pos > end || end - pos < 46 || !read_at(f, size, pos, h, 46) || le(h, 4) != 0x02014b50)
      return damaged(r, "corrupt central directory");
    uint64_t uncompressed = le(h + 24, 4), compressed = le(h + 20, 4);
    uint64_t name = le(h + 28, 2), extra = le(h + 30, 2), comment = le(h + 32, 2);
    // The three lengths are 16-bit values, so the sum cannot overflow for a pos within a real
    // file.
    uint64_t next = pos + 46 + name + extra + comment;
    if (next > end) return damaged(r, "corrupt central directory");
    if (uncompressed == 0xffffffff) {
      // The zip64 extra field (id 1) holds the 64-bit sizes, uncompressed first.
      std::vector<uint8_t> x(extra);
      if (!read_at(f, size, pos + 46 + name, x.data(), x.size())) return damaged(r, "corrupt central directory");
      bool found = false;
      for (size_t k = 0; k + 4 <= x.size();) {
        uint64_t id = le(&x[k], 2), len = le(&x[k + 2], 2);
        // A field running past the end of the extra data stops the search; the entry then counts
        // as lacking its zip64 sizes.
        if (k + 4 + len > x.size()) break;
        if (id == 1 && len >= 8) {
          uncompressed = le(&x[k + 4], 8);
          found = true;
          break;
        }
        k += 4 + len;
      }
      if (!found) return damaged(r, "zip64 sizes missing");
    }
    (void)compressed;
    if (!add_to(total, uncompressed)) return damaged(r, "sizes overflow");
    pos = next;
  }
  r.entries = entries;
  r.original = total;
  return r;
}

Recognition read_gzip(FILE* f, uint64_t size) {
  Recognition r{"gzip", {}, {}, {}, {}};
  uint8_t head[3], trailer[4];
  // The smallest gzip file has a 10-byte header and an 8-byte trailer.
  if (size < 18 || !read_at(f, size, 0, head, 3) || !read_at(f, size, size - 4, trailer, 4))
    return damaged(r, "too short for a gzip file");
  if (head[2] != 8) return damaged(r, "unknown gzip compression method");
  // The trailer keeps only 32 bits of the size, so 5 GiB of data shows as 1 GiB; the note tells
  // the user so.
  r.original = le(trailer, 4);
  r.note = NOTE_GZIP_TRAILER;
  return r;
}

// A multibyte xz integer at p[*i], at most 9 bytes; false when malformed or cut off.
bool xz_varint(const std::vector<uint8_t>& p, size_t* i, size_t end, uint64_t* out) {
  uint64_t v = 0;
  for (int k = 0; k < 9; ++k) {
    if (*i >= end) return false;
    uint8_t b = p[(*i)++];
    // Seven bits per byte, lowest first: 80 01 gives 128. Nine bytes make 63 bits, so the shift
    // stays within 64.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
    if (!(b & 0x80)) {
      // A zero last byte adds nothing, so the number was not written in its shortest form, which
      // xz forbids.
      if (b == 0 && k > 0) return false;
      *out = v;
      return true;
    }
  }
  return false;
}

// Stream padding before pos: zero bytes in groups of four, read backwards
// in large windows.  The position before the padding.
uint64_t skip_stream_padding(FILE* f, uint64_t size, uint64_t pos) {
  std::vector<uint8_t> window(1 << 16);
  uint64_t zeros = 0;
  while (zeros < pos) {
    uint64_t n = std::min<uint64_t>(window.size(), pos - zeros);
    if (!read_at(f, size, pos - zeros - n, window.data(), n)) break;
    uint64_t run = 0;
    while (run < n && window[n - 1 - run] == 0) ++run;
    zeros += run;
    if (run < n) break;
  }
  // Rounds down to whole groups of four: six zero bytes move the position back by four, and the
  // two left over make the footer check fail.
  return pos - (zeros & ~uint64_t{3});
}

Recognition read_xz(FILE* f, uint64_t size) {
  Recognition r{"xz", {}, {}, {}, {}};
  static const uint8_t HEADER_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
  uint64_t pos = size, total = 0;
  while (pos > 0) {
    pos = skip_stream_padding(f, size, pos);
    uint8_t footer[12], header[12];
    // A stream has at least a 12-byte header and a 12-byte footer; this also keeps pos - 24 below
    // from wrapping.
    if (pos < 24 || !read_at(f, size, pos - 12, footer, 12)) return damaged(r, "truncated xz stream");
    if (footer[10] != 'Y' || footer[11] != 'Z' || crc32(footer + 4, 6) != le(footer, 4))
      return damaged(r, "bad xz stream footer (truncated?)");
    // The footer stores the index size in units of four bytes, less one: a stored 1 means 8 bytes.
    uint64_t backward = (le(footer + 4, 4) + 1) * 4;
    if (backward > pos - 24) return damaged(r, "xz index outside the file");
    // Checked before the buffer is allocated, since the size comes from the file.
    if (backward > MAX_XZ_INDEX) return damaged(r, "xz index too large");
    uint64_t index_start = pos - 12 - backward;
    std::vector<uint8_t> index(backward);
    if (!read_at(f, size, index_start, index.data(), index.size())) return damaged(r, "truncated xz index");
    if (index[0] != 0 || crc32(index.data(), index.size() - 4) != le(&index[index.size() - 4], 4))
      return damaged(r, "bad xz index");
    // Starts after the indicator byte and stops before the CRC. An index of only 4 bytes gives end
    // 0, and the first xz_varint call then fails.
    size_t i = 1, end = index.size() - 4;
    uint64_t records = 0, blocks = 0;
    // A record takes at least two bytes, so a count above the index length is impossible;
    // rejecting it early bounds the loop.
    if (!xz_varint(index, &i, end, &records) || records > end) return damaged(r, "bad xz index");
    for (uint64_t k = 0; k < records; ++k) {
      uint64_t unpadded = 0, uncompressed = 0;
      if (!xz_varint(index, &i, end, &unpadded) || !xz_varint(index, &i, end, &uncompressed) || unpadded == 0)
        return damaged(r, "bad xz index");
      // Blocks are padded to a multiple of four in the file, so an unpadded size of 21 takes 24
      // bytes. blocks is counted per stream to find its header, while total runs on over all
      // streams.
      if (!add_to(blocks, (unpadded + 3) & ~uint64_t{3}) || !add_to(total, uncompressed))
        return damaged(r, "sizes overflow");
    }
    if (blocks > index_start || index_start - blocks < 12) return damaged(r, "xz blocks outside the file");
    uint64_t start = index_start - blocks - 12;
    // The stream flags stand in both header and footer and must agree, which confirms that the
    // computed start belongs to this footer.
    if (!read_at(f, size, start, header, 12) || std::memcmp(header, HEADER_MAGIC, 6) != 0 ||
        header[6] != footer[8] || header[7] != footer[9])
      return damaged(r, "xz stream header missing");
    // The next round treats this start as the end of the stream before it; the walk succeeds only
    // on reaching exactly 0.
    pos = start;
  }
  r.original = total;
  return r;
}

Recognition read_lzip(FILE* f, uint64_t size) {
  Recognition r{"lzip", {}, {}, {}, {}};
  uint64_t pos = size, total = 0;
  while (pos > 0) {
    uint8_t trailer[20], header[5];
    if (pos < 26 || !read_at(f, size, pos - 20, trailer, 20)) return damaged(r, "truncated lzip member");
    uint64_t data = le(trailer + 4, 8), member = le(trailer + 12, 8);
    // 26 bytes are the 6-byte header and the 20-byte trailer. The lower limit also makes each
    // round move pos back, so the loop ends.
    if (member < 26 || member > pos) return damaged(r, "bad lzip trailer (truncated or trailing data?)");
    uint64_t start = pos - member;
    if (!read_at(f, size, start, header, 5) || std::memcmp(header, "LZIP", 4) != 0 || header[4] != 1)
      return damaged(r, "bad lzip trailer (truncated or trailing data?)");
    if (!add_to(total, data)) return damaged(r, "sizes overflow");
    pos = start;
  }
  r.original = total;
  return r;
}

Recognition read_zstd(FILE* f, uint64_t size) {
  Recognition r{"zstd", {}, {}, {}, {}};
  static const int DICT_BYTES[4] = {0, 1, 2, 4};
  static const int FCS_BYTES[4] = {0, 2, 4, 8};
  uint64_t pos = 0, total = 0;
  bool known = true;
  while (pos < size) {
    // Room for the longest header: magic 4, descriptor 1, window 1, dictionary id 4 and content
    // size 8.
    uint8_t h[18];
    if (!read_at(f, size, pos, h, 8)) return damaged(r, "truncated zstd frame");
    uint64_t magic = le(h, 4);
    // Sixteen magic numbers mark skippable frames; they carry no compressed data and add nothing
    // to the total.
    if ((magic & 0xfffffff0) == 0x184d2a50) {
      uint64_t skip = le(h + 4, 4);
      if (size - pos < 8 || skip > size - pos - 8) return damaged(r, "truncated zstd frame");
      pos += 8 + skip;
      continue;
    }
    if (magic != 0xfd2fb528) return damaged(r, "not a zstd frame (trailing data?)");
    uint8_t fhd = h[4];
    if (fhd & 0x08) return damaged(r, "bad zstd frame header");
    int single = (fhd >> 5) & 1, fcs_flag = fhd >> 6;
    // With flag 0 the content size is one byte in a single-segment frame and absent otherwise.
    int fcs = fcs_flag == 0 ? single : FCS_BYTES[fcs_flag];
    // A descriptor of 0x64 has size flag 1, the single-segment bit and no dictionary, so the
    // header is 5 + 0 + 0 + 2 = 7 bytes.
    uint64_t hdr = 5 + (single ? 0 : 1) + static_cast<uint64_t>(DICT_BYTES[fhd & 3]) + static_cast<uint64_t>(fcs);
    if (!read_at(f, size, pos, h, hdr)) return damaged(r, "truncated zstd frame");
    if (fcs == 0) {
      // One frame without a size makes the whole total unknown, but the walk goes on so that
      // damage further along is still found.
      known = false;
    } else {
      uint64_t v = le(h + hdr - fcs, fcs);
      // The two-byte form stores the size less 256, so a stored 16 means 272.
      if (fcs == 2) v += 256;
      if (!add_to(total, v)) return damaged(r, "sizes overflow");
    }
    uint64_t p = pos + hdr;
    for (bool last = false; !last;) {
      uint8_t b[3];
      if (!read_at(f, size, p, b, 3)) return damaged(r, "truncated zstd frame");
      uint64_t bh = le(b, 3);
      last = bh & 1;
      unsigned type = (bh >> 1) & 3;
      // A type 1 block repeats a single stored byte, and its size field is the repeat count, so
      // just one byte follows in the file.
      uint64_t content = type == 1 ? 1 : bh >> 3;
      if (type == 3) return damaged(r, "bad zstd block");
      if (content > size - p - 3) return damaged(r, "truncated zstd frame");
      p += 3 + content;
    }
    // This descriptor bit announces a 4-byte checksum after the last block; it is skipped, not
    // verified.
    if (fhd & 0x04) {
      if (size - p < 4) return damaged(r, "truncated zstd frame");
      p += 4;
    }
    pos = p;
  }
  if (known) {
    r.original = total;
  } else {
    r.note = NOTE_NEEDS_DECOMPRESSING;
  }
  return r;
}

}  // namespace

Recognition recognise(FILE* f, uint64_t size) {
  uint8_t m[6] = {};
  size_t got = size < 6 ? static_cast<size_t>(size) : 6;
  // An empty result means the format was not recognised, which is different from a known format
  // with damage.
  if (got < 2 || !read_at(f, size, 0, m, got)) return {};
  auto starts = [&](const char* magic, size_t n) { return got >= n && std::memcmp(m, magic, n) == 0; };
  if (starts("OZRN", 4)) return read_ozarn(f, size);
  // An archive without entries starts directly with the end record, hence the second signature.
  if (starts("PK\3\4", 4) || starts("PK\5\6", 4)) return read_zip(f, size);
  if (m[0] == 0x1f && m[1] == 0x8b) return read_gzip(f, size);
  // The literal is split so that the 7 is not read as part of the hex escape. The sixth byte
  // compared is the terminating zero of the string, which belongs to the xz magic.
  if (starts("\xfd" "7zXZ", 6)) return read_xz(f, size);
  if (starts("LZIP", 4)) return read_lzip(f, size);
  if (got >= 4 && (le(m, 4) == 0xfd2fb528 || (le(m, 4) & 0xfffffff0) == 0x184d2a50)) return read_zstd(f, size);
  // The digit after "BZh" is the block size, 1 to 9. The format stores no original size, so only a
  // note is given.
  if (starts("BZh", 3) && got >= 4 && m[3] >= '1' && m[3] <= '9')
    return {"bzip2", {}, NOTE_NEEDS_DECOMPRESSING, {}, {}};
  return {};
}

}  // namespace ozarn::gauge
