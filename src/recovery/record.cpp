// Making a recovery record (restoring is in restore.cpp).
//
// The archive is read once for each slice of its blocks (one slice when
// the parity fits the memory bound, see rs16.h): every block is multiplied
// into every parity row and hashed as it is seen (a slice at a time when
// there are several).  Parity payloads go to their places in a staged file
// beside the target, then their packet heads, the index copies and the
// header copies; the file is synced and renamed over ARCHIVE.ozrec.
#include "recovery/record.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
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
#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "common/worker_pool.h"
#include "recovery/rs16.h"
#include "recovery/io.h"
#include "recovery/layout.h"
#include "recovery/messages.h"
#include "recovery/record_reader.h"

namespace ozarn {

using namespace record_msg;

namespace {

constexpr char RECORD_SUFFIX[] = ".ozrec";

// The archive's blocks: block i is bytes [i·B, (i+1)·B) zero-padded past
// the end of the file (a cut tail reads as zeros).
struct BlockSource {
  int fd;
  uint64_t file_size;
  uint32_t block;
  // Reads blocks [first, first+count) into out (count·B bytes); false on an I/O error.
  bool read(uint64_t first, uint64_t count, uint8_t* out) const {
    return read_padded(fd, file_size, out, count * block, first * block);
  }
  // Bytes [offset, offset+width) of each of those blocks, back to back.
  bool read_slices(uint64_t first, uint64_t count, uint64_t offset, uint64_t width, uint8_t* out) const {
    if (width == block) return read(first, count, out);
    for (uint64_t k = 0; k < count; ++k)
      if (!read_padded(fd, file_size, out + k * width, width, (first + k) * block + offset)) return false;
    return true;
  }
};

// The archive's entries can be walked from start to end.
int walk_entries(const char* archive) {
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
  }
}

// Writes packets of `count` items of `row` bytes, per_packet to a packet, at `at`.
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

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// Beside the file the archive is: through a symbolic link, beside its target.
std::string record_path_for(const char* archive) {
  std::error_code ec;
  const std::filesystem::path p(archive);
  if (std::filesystem::is_symlink(p, ec)) {
    const std::filesystem::path real = std::filesystem::canonical(p, ec);
    if (!ec) return real.string() + RECORD_SUFFIX;
  }
  return std::string(archive) + RECORD_SUFFIX;
}

// A record made into a staged file beside its place.
struct StagedRecord {
  std::string target;
  StagedFile staged;
  uint64_t total = 0, blocks = 0, block_size = 0, parity = 0;
  int percent = 0;
};

void StagedRecordDeleter::operator()(StagedRecord* r) const { delete r; }

int write_recovery_record(const char* archive, int percent) {
  StagedRecordPtr r;
  if (int s = stage_recovery_record(archive, percent, true, r); s != 0) return s;
  return commit_recovery_record(*r);
}

int commit_recovery_record(StagedRecord& r) {
  if (r.staged.commit() != 0) {
    report(CANNOT_WRITE, r.target.c_str(), std::strerror(errno));
    return 2;
  }
  say(WROTE, shown_name(r.target).c_str(), format_size(r.total).c_str(), r.percent,
      static_cast<unsigned long long>(r.blocks), format_size(r.block_size).c_str(),
      static_cast<unsigned long long>(r.parity));
  return 0;
}

int stage_recovery_record(const char* archive, int percent, bool show_progress, StagedRecordPtr& made) {
  if (int s = walk_entries(archive); s != 0) return s;
  const std::string target = record_path_for(archive);
  if (record_place_taken(target)) {
    report(NOT_REGULAR_TARGET, target.c_str());
    return 2;
  }
  Descriptor in(os::open(archive, os::READ));
  os::FileStatus st;
  if (in.fd < 0 || os::fd_status(in.fd, &st) != 0) {
    report(CANNOT_READ, archive, std::strerror(errno));
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(st.size);
  RecordHeader h = plan_record(size, percent);
  if (!record_header_valid(h)) {
    report(TOO_LARGE, archive);
    return 2;
  }
  h.archive_mtime_ns = os::mtime_ns(st);
  const RecordLayout l = record_layout(h);
  const BlockSource src{in.fd, size, h.block_size};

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

  made.reset(new StagedRecord);
  made->target = target;
  StagedFile& staged = made->staged;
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
  const Rs16Shape shape{h.data_blocks, h.block_size, h.parity_blocks};
  const uint64_t width = rs16_slice_width(shape, h.parity_blocks);
  // Blocks seen in slices are hashed a slice at a time.
  std::vector<Sha256> partial(width < h.block_size ? h.data_blocks : 0);
  {
    std::optional<Progress> shown;
    if (show_progress) shown.emplace(h.data_blocks * h.block_size * ceil_div(h.block_size, width));
    Progress* progress = shown ? &*shown : nullptr;
    const BlockRead read = [&](uint64_t f, uint64_t n, uint64_t offset, uint64_t w, uint8_t* buf) {
      return src.read_slices(f, n, offset, w, buf);
    };
    // Each parity packet's checksum is summed as its payload is written.
    std::vector<PacketSum> sums;
    sums.reserve(h.parity_blocks);
    for (uint64_t j = 0; j < h.parity_blocks; ++j) sums.emplace_back(PACKET_PARITY, set_id, j, h.block_size);
    const bool made = rs16_encode(
        shape, read,
        [&](uint64_t j, uint64_t offset, uint64_t w, const uint8_t* bytes) {
          sums[j].update(bytes, w);
          const uint64_t at = l.parity + j * l.parity_packet;
          if (!pwrite_exact(out, bytes, w, at + PACKET_HEAD + offset)) return false;
          if (offset + w < h.block_size) return true;
          uint8_t head[PACKET_HEAD];
          sums[j].seal(head);
          return pwrite_exact(out, head, PACKET_HEAD, at);
        },
        [&](uint64_t i, uint64_t offset, uint64_t w, const uint8_t* bytes) {
          if (partial.empty()) {
            hashes[i] = block_hash(bytes, h.block_size);
            return;
          }
          partial[i].update(bytes, w);
          if (offset + w == h.block_size) {
            uint8_t d[32];
            partial[i].final(d);
            std::memcpy(hashes[i].data(), d, BLOCK_HASH);
          }
        },
        progress);
    if (!made) return fail(2);
  }
  h.identity = record_identity(size, hashes);

  std::vector<uint8_t> hdr(HEADER_PACKET);
  encode_header(h, hdr.data() + PACKET_HEAD);
  packet_head(hdr.data(), PACKET_HEADER, set_id, 0, hdr.data() + PACKET_HEAD, HEADER_PAYLOAD);
  const uint8_t* hash_bytes = reinterpret_cast<const uint8_t*>(hashes.data());
  for (uint64_t off : l.header_offsets)
    if (!pwrite_exact(out, hdr.data(), hdr.size(), off)) return fail(2);
  for (uint64_t at : {l.index_a, l.index_b})
    if (!write_chunks(out, at, PACKET_INDEX, set_id, hash_bytes, h.data_blocks, index_chunk(h), BLOCK_HASH))
      return fail(2);
  if (std::fflush(staged.file()) != 0) return fail(2);
  made->total = l.total, made->blocks = h.data_blocks, made->block_size = h.block_size, made->parity = h.parity_blocks;
  made->percent = percent;
  return 0;
}

int existing_record_percent(const char* archive) {
  const std::string path = record_path_for(archive);
  Descriptor fd;
  if (open_record_file(path.c_str(), fd) != RecordFile::OPENED) return 0;
  std::optional<RecordReader> r = RecordReader::open(fd.fd);
  return r ? r->header().percent : 0;
}

void report_damaged_archive(const char* archive) { report(DAMAGED_REFUSED, archive); }

}  // namespace ozarn
