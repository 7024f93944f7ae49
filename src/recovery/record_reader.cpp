// The recovery record reader.  A header copy is looked for at the start,
// at the end and then anywhere in the file (a cut or shifted record).
#include "recovery/record_reader.h"

#include "recovery/io.h"
#include "platform/fs.h"

#include <algorithm>
#include <cstring>

namespace ozarn {

namespace {

// Finds a valid header in the record, then loads the block hashes and map rows into memory; parity
// packets are read one at a time on request. The header comes first because the layout and set id
// taken from it decide where each later packet lies and whether it is accepted. A damaged index or
// map chunk does not fail open(): its hashes stay unknown or its rows are left out. The descriptor
// is not owned here, and read_parity still needs it open.
constexpr uint64_t SCAN_CHUNK = uint64_t{1} << 20;

std::optional<RecordHeader> header_at(const uint8_t* bytes, uint64_t available, uint64_t* set_id) {
  // The set id is not known yet, so none is demanded here; it is taken from the packet once the
  // header decodes.
  if (!packet_valid(bytes, available, PACKET_HEADER, 0, true, 0, HEADER_PAYLOAD)) return std::nullopt;
  std::optional<RecordHeader> h = decode_header(bytes + PACKET_HEAD);
  if (h) *set_id = packet_set_id(bytes);
  return h;
}

}  // namespace

std::optional<RecordReader> RecordReader::open(int fd) {
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || st.size < static_cast<uint64_t>(HEADER_PACKET)) return std::nullopt;
  RecordReader r;
  r.fd_ = fd;
  r.file_size_ = static_cast<uint64_t>(st.size);
  std::optional<RecordHeader> h;
  uint64_t found_at = 0;
  uint8_t buf[HEADER_PACKET];
  for (uint64_t at : {uint64_t{0}, r.file_size_ - HEADER_PACKET}) {
    if (!h && pread_exact(fd, buf, HEADER_PACKET, at)) h = header_at(buf, HEADER_PACKET, &r.set_id_), found_at = at;
  }
  // Anywhere else: step through the file in overlapping chunks.
  std::vector<uint8_t> chunk;
  for (uint64_t at = 0; !h && at < r.file_size_; at += SCAN_CHUNK) {
    const uint64_t n = std::min(SCAN_CHUNK + HEADER_PACKET, r.file_size_ - at);
    chunk.resize(n);
    if (!pread_exact(fd, chunk.data(), n, at)) break;
    for (uint64_t i = 0; !h && i + HEADER_PACKET <= n; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(std::memchr(chunk.data() + i, 'O', n - i));
      if (!p) break;
      i = static_cast<uint64_t>(p - chunk.data());
      if (i + HEADER_PACKET <= n) h = header_at(p, n - i, &r.set_id_), found_at = at + i;
    }
  }
  if (!h) return std::nullopt;
  r.header_ = *h;
  r.layout_ = record_layout(r.header_);
  // No packet of a block larger than the file can be intact: never read one.
  if (r.header_.block_size > r.file_size_) return std::nullopt;
  // The index and map are kept in memory: never larger than the file that
  // should hold them twice over.
  if (r.layout_.index_bytes > r.file_size_ || r.layout_.map_bytes > r.file_size_) return std::nullopt;
  r.find_base(found_at);
  r.load_index();
  r.load_map();
  return r;
}

// The header copy found could be any of the three: the record starts where
// that copy's place puts an intact first index packet, with the whole
// record inside the file (the layout is symmetric enough for a wrong start
// to meet the other index copy), or failing that with the record cut.
void RecordReader::find_base(uint64_t found_at) {
  std::vector<uint8_t> buf;
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t off : layout_.header_offsets) {
      if (off > found_at) continue;
      base_ = found_at - off;
      if (pass == 0 && base_ + layout_.total > file_size_) continue;
      if (read_chunk(layout_.index_a, layout_.index_b, PACKET_INDEX, 0, index_chunk(header_), BLOCK_HASH, header_.data_blocks,
                     buf))
        return;
    }
  base_ = found_at >= layout_.header_offsets[2] && found_at - layout_.header_offsets[2] + layout_.total <= file_size_
              ? found_at - layout_.header_offsets[2]
              : 0;
}

bool RecordReader::read_chunk(uint64_t at_a, uint64_t at_b, uint8_t type, uint64_t c, uint64_t per_packet,
                              uint64_t row, uint64_t count, std::vector<uint8_t>& out) const {
  const uint64_t n = std::min(per_packet, count - c * per_packet);
  const uint64_t length = n * row, offset = c * (PACKET_HEAD + per_packet * row);
  out.resize(PACKET_HEAD + length);
  for (uint64_t at : {at_a, at_b}) {
    if (base_ + at + offset + out.size() > file_size_) continue;
    if (!pread_exact(fd_, out.data(), out.size(), base_ + at + offset)) continue;
    if (packet_valid(out.data(), out.size(), type, set_id_, false, c, static_cast<uint32_t>(length))) return true;
  }
  return false;
}

void RecordReader::load_index() {
  const uint64_t n = header_.data_blocks;
  hashes_.assign(n, BlockHash{});
  known_.assign(n, 0);
  std::vector<uint8_t> buf;
  const uint64_t per = index_chunk(header_);
  for (uint64_t c = 0; c * per < n; ++c) {
    if (!read_chunk(layout_.index_a, layout_.index_b, PACKET_INDEX, c, per, BLOCK_HASH, n, buf)) {
      hashes_lost_ += std::min(per, n - c * per);
      continue;
    }
    const uint64_t first = c * per, count = (buf.size() - PACKET_HEAD) / BLOCK_HASH;
    for (uint64_t i = 0; i < count; ++i) {
      std::memcpy(hashes_[first + i].data(), buf.data() + PACKET_HEAD + i * BLOCK_HASH, BLOCK_HASH);
      known_[first + i] = 1;
    }
  }
}

void RecordReader::load_map() {
  const uint64_t n = header_.map_entries;
  std::vector<uint8_t> buf;
  uint64_t end = 0;  // rows are kept in order and apart: each archive byte is looked at once
  for (uint64_t c = 0; c * MAP_CHUNK < n; ++c) {
    if (!read_chunk(layout_.map, layout_.map, PACKET_MAP, c, MAP_CHUNK, MAP_ROW, n, buf)) continue;
    for (uint64_t off = PACKET_HEAD; off + MAP_ROW <= buf.size(); off += MAP_ROW) {
      MapRow row = decode_map_row(buf.data() + off);
      // Rows are used to seek in the archive: keep only those inside it.
      if (row.blob_offset >= end && row.blob_offset <= header_.archive_size &&
          row.stored_size <= header_.archive_size - row.blob_offset) {
        map_.push_back(row);
        end = row.blob_offset + row.stored_size;
      }
    }
  }
}

bool RecordReader::read_parity(uint64_t p, uint8_t* out) const {
  if (p >= header_.parity_blocks) return false;
  const uint64_t at = base_ + layout_.parity + p * layout_.parity_packet;
  if (at + layout_.parity_packet > file_size_) return false;
  // The payload straight into out (a block may be large).
  uint8_t head[PACKET_HEAD];
  return pread_exact(fd_, head, PACKET_HEAD, at) && pread_exact(fd_, out, header_.block_size, at + PACKET_HEAD) &&
         packet_parts_valid(head, out, PACKET_PARITY, set_id_, false, p, header_.block_size);
}

bool RecordReader::read_parity_bytes(uint64_t p, uint64_t offset, uint64_t n, uint8_t* out) const {
  if (p >= header_.parity_blocks || offset > header_.block_size || n > header_.block_size - offset) return false;
  const uint64_t at = base_ + layout_.parity + p * layout_.parity_packet + PACKET_HEAD + offset;
  return at + n <= file_size_ && pread_exact(fd_, out, n, at);
}

}  // namespace ozarn
