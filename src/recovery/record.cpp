// Making a recovery record and restoring an archive's blocks from it.
//
// Making: the archive is read group batch by group batch (at most
// BATCH_BYTES of parity accumulators at once), every data block is hashed
// and multiplied into the parity rows of its group; parity packets go to
// their places in a staged file beside the target, then the index, map and
// header copies; the file is synced and renamed over ARCHIVE.ozrec.
//
// Restoring: blocks whose hash differs from the index are damaged.  First
// every BCH codeword (entries found through the record's map) that touches
// a damaged block and decodes gets its corrected bytes put back in the
// working copy; blocks that then match cost the record nothing.  Each group
// with d damaged columns is solved from d intact parity rows: the syndromes
// s = p + C[rows][intact]·d_intact give d_damaged = C[rows][damaged]^-1·s,
// and each restored block must match its hash before it is written.
#include "recovery/record.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "common/diag.h"
#include "common/file.h"
#include "common/place.h"
#include "common/progress.h"
#include "common/size_text.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "recovery/gf256.h"
#include "recovery/io.h"
#include "recovery/layout.h"
#include "recovery/messages.h"
#include "recovery/record_reader.h"

namespace ozarn {

using namespace record_msg;

namespace {

constexpr uint64_t BATCH_BYTES = uint64_t{128} << 20;
constexpr uint64_t READ_RUN = uint64_t{8} << 20;
constexpr char RECORD_SUFFIX[] = ".ozrec";

// The archive's blocks: block i is bytes [i·B, (i+1)·B) zero-padded past
// the end of the file (a cut tail reads as zeros).
struct BlockSource {
  int fd;
  uint64_t file_size;
  uint32_t block;
  // Reads blocks [first, first+count) into out (count·B bytes); false on an I/O error.
  bool read(uint64_t first, uint64_t count, uint8_t* out) const {
    const uint64_t begin = first * block, want = count * block;
    uint64_t have = begin < file_size ? std::min(want, file_size - begin) : 0;
    if (have > 0 && !pread_exact(fd, out, have, begin)) return false;
    std::memset(out + have, 0, want - have);
    return true;
  }
};

int walk_entries(const char* archive, std::vector<MapRow>& rows) {
  File f;
  uint32_t count = 0;
  uint64_t size = 0;
  int status = open_archive(archive, f, &count, &size);
  if (status != 0) return status;
  EntryIterator it(f.get(), size, WalkMode::STRICT);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) return 0;
    if (step.kind != StepKind::ENTRY || !step.blob_fits) {
      report(MSG_LIST_CORRUPT_HEADER, archive);
      return 3;
    }
    const EntryRecord& rec = step.rec;
    if (rec.has_bch() && !rec.is_directory())
      rows.push_back({step.blob_offset, rec.stored_size, rec.payload_size, rec.code_id()});
  }
}

// Writes packets of `rows` items of `row` bytes, per_packet to a packet, at `at`.
bool write_chunks(int fd, uint64_t at, uint8_t type, uint64_t set_id, const uint8_t* items, uint64_t count,
                  uint64_t per_packet, uint64_t row) {
  std::vector<uint8_t> buf;
  for (uint64_t c = 0; c * per_packet < count; ++c) {
    const uint64_t n = std::min(per_packet, count - c * per_packet);
    buf.resize(PACKET_HEAD + n * row);
    std::memcpy(buf.data() + PACKET_HEAD, items + c * per_packet * row, n * row);
    packet_head(buf.data(), type, set_id, c, buf.data() + PACKET_HEAD, static_cast<uint32_t>(n * row));
    if (!pwrite_exact(fd, buf.data(), buf.size(), at)) return false;
    at += buf.size();
  }
  return true;
}

// Parity of groups [g0, g1) into their packets; hashes of their blocks.
bool encode_batch(const RecordHeader& h, const RecordLayout& l, const BlockSource& src, uint64_t set_id, uint64_t g0,
                  uint64_t g1, std::vector<BlockHash>& hashes, int out_fd, Progress& progress) {
  const uint64_t B = h.block_size, G = h.groups, K = max_columns(h);
  std::vector<std::vector<uint8_t>> acc(g1 - g0);
  for (uint64_t g = g0; g < g1; ++g) acc[g - g0].assign(group_rows(h, g) * B, 0);
  const uint64_t run_blocks = std::max<uint64_t>(1, std::min<uint64_t>(g1 - g0, READ_RUN / B));
  std::vector<uint8_t> buf(run_blocks * B);
  for (uint64_t c = 0; c < K; ++c) {
    for (uint64_t g = g0; g < g1;) {
      const uint64_t first = c * G + g;
      if (first >= h.data_blocks) break;
      const uint64_t n = std::min({run_blocks, g1 - g, h.data_blocks - first});
      if (!src.read(first, n, buf.data())) return false;
      progress.add_done(n * B);
      for (uint64_t b = 0; b < n; ++b) {
        const uint8_t* block = buf.data() + b * B;
        hashes[first + b] = block_hash(block, B);
        std::vector<uint8_t>& a = acc[g + b - g0];
        const uint64_t rows = a.size() / B;
        for (uint64_t j = 0; j < rows; ++j)
          gf256_mul_add(gf256_cauchy(static_cast<int>(K), static_cast<int>(j), static_cast<int>(c)), block,
                        a.data() + j * B, B);
      }
      g += n;
    }
  }
  std::vector<uint8_t> packet(PACKET_HEAD + B);
  for (uint64_t g = g0; g < g1; ++g) {
    const std::vector<uint8_t>& a = acc[g - g0];
    for (uint64_t j = 0; j * B < a.size(); ++j) {
      const uint64_t p = j * G + g;
      std::memcpy(packet.data() + PACKET_HEAD, a.data() + j * B, B);
      packet_head(packet.data(), PACKET_PARITY, set_id, p, packet.data() + PACKET_HEAD, static_cast<uint32_t>(B));
      if (!pwrite_exact(out_fd, packet.data(), packet.size(), l.parity + p * l.parity_packet)) return false;
    }
  }
  return true;
}

}  // namespace

std::string record_path_for(const char* archive) { return std::string(archive) + RECORD_SUFFIX; }

int write_recovery_record(const char* archive, int percent) {
  std::vector<MapRow> rows;
  if (int s = walk_entries(archive, rows); s != 0) return s;
  Descriptor in(os::open(archive, os::READ));
  os::FileStatus st;
  if (in.fd < 0 || os::fstat(in.fd, &st) != 0) {
    report(CANNOT_READ, archive, std::strerror(errno));
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(st.size);
  RecordHeader h = plan_record(size, percent, rows.size());
  const RecordLayout l = record_layout(h);
  const BlockSource src{in.fd, size, h.block_size};
  const std::string target = record_path_for(archive);

  // Set id from the first and last block, before the whole archive is read.
  std::vector<uint8_t> block(h.block_size);
  if (!src.read(0, 1, block.data())) {
    report(CANNOT_READ, archive, std::strerror(errno));
    return 2;
  }
  const BlockHash first = block_hash(block.data(), h.block_size);
  if (!src.read(h.data_blocks - 1, 1, block.data())) {
    report(CANNOT_READ, archive, std::strerror(errno));
    return 2;
  }
  const uint64_t set_id = record_set_id(size, first, block_hash(block.data(), h.block_size));

  StagedFile staged;
  if (staged.open(target) != 0) {
    report(CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  const int out = os::fileno(staged.file());
  auto fail = [&](int status) {
    report(CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return status;
  };
  if (os::truncate(out, static_cast<uint64_t>(l.total)) != 0) return fail(2);

  std::vector<BlockHash> hashes(h.data_blocks);
  const uint64_t per_group = std::max<uint64_t>(1, (h.parity_blocks + h.groups - 1) / h.groups) * h.block_size;
  const uint64_t batch = std::max<uint64_t>(1, BATCH_BYTES / per_group);
  {
    Progress progress(h.data_blocks * h.block_size);
    for (uint64_t g0 = 0; g0 < h.groups; g0 += batch) {
      if (!encode_batch(h, l, src, set_id, g0, std::min<uint64_t>(h.groups, g0 + batch), hashes, out, progress))
        return fail(2);
    }
  }
  h.identity = record_identity(size, hashes);

  std::vector<uint8_t> hdr(HEADER_PACKET);
  encode_header(h, hdr.data() + PACKET_HEAD);
  packet_head(hdr.data(), PACKET_HEADER, set_id, 0, hdr.data() + PACKET_HEAD, HEADER_PAYLOAD);
  std::vector<uint8_t> map(rows.size() * MAP_ROW);
  for (size_t i = 0; i < rows.size(); ++i) encode_map_row(rows[i], map.data() + i * MAP_ROW);
  const uint8_t* hash_bytes = reinterpret_cast<const uint8_t*>(hashes.data());
  for (uint64_t off : l.header_offsets)
    if (!pwrite_exact(out, hdr.data(), hdr.size(), off)) return fail(2);
  for (uint64_t at : {l.index_a, l.index_b})
    if (!write_chunks(out, at, PACKET_INDEX, set_id, hash_bytes, h.data_blocks, INDEX_CHUNK, BLOCK_HASH))
      return fail(2);
  if (!write_chunks(out, l.map, PACKET_MAP, set_id, map.data(), rows.size(), MAP_CHUNK, MAP_ROW)) return fail(2);
  if (staged.commit() != 0) return fail(2);
  say(WROTE, shown_name(target).c_str(), format_size(l.total).c_str(), percent, static_cast<unsigned long long>(h.data_blocks),
      format_size(h.block_size).c_str(), static_cast<unsigned long long>(h.parity_blocks));
  return 0;
}

int existing_record_percent(const char* archive) {
  const std::string path = record_path_for(archive);
  Descriptor fd(os::open(path.c_str(), os::READ));
  if (fd.fd < 0) return 0;
  std::optional<RecordReader> r = RecordReader::open(fd.fd);
  return r ? r->header().percent : 0;
}

void report_damaged_archive(const char* archive) { report(DAMAGED_REFUSED, archive); }

}  // namespace ozarn
