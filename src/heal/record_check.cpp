// The comparison of match_record: the record's header and index through
// the record reader, the archive in runs of blocks.
#include "heal/record_check.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/file.h"
#include "common/worker_pool.h"
#include "platform/fs.h"
#include "recovery/layout.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"

namespace ozarn {

namespace {

constexpr uint64_t RUN_BYTES = uint64_t{16} << 20;
constexpr uint64_t SLICE_BLOCKS = 64;
// A record that matches fewer than one block in this many of those it knows
// (and more are damaged than it could restore) is of another archive.
constexpr uint64_t FOREIGN_SHARE = 16;

}  // namespace

int match_record(const char* archive, RecordMatch* out, FILE* data) {
  RecordMatch& m = *out;
  m = RecordMatch{};
  m.path = record_path_for(archive);
  switch (path_kind(m.path.c_str())) {
    case PathKind::none:
      return 0;
    case PathKind::other:
      m.state = RecordState::not_regular;
      return 0;
    case PathKind::regular:
      break;
  }
  File rec;
  if (open_regular_for_reading(m.path.c_str(), rec) != 0) {
    m.state = RecordState::unreadable;
    return 0;
  }
  std::optional<RecordReader> reader = RecordReader::open(os::fileno(rec.get()));
  if (!reader) {
    m.state = RecordState::unreadable;
    return 0;
  }
  File own;
  if (!data) {
    if (open_regular_for_reading(archive, own) != 0) return 2;
    data = own.get();
  }
  const int64_t have = file_size(data);
  const int64_t record_size = file_size(rec.get());
  if (have < 0 || record_size < 0) return 2;
  const RecordHeader& h = reader->header();
  const uint64_t size = static_cast<uint64_t>(have), B = h.block_size;
  m.size_differs = size != h.archive_size;
  if (size > h.archive_size || h.archive_size - size > static_cast<uint64_t>(record_size)) {
    m.state = RecordState::foreign;
    return 0;
  }
  m.blocks = h.data_blocks;
  const uint64_t run = std::max<uint64_t>(1, RUN_BYTES / B);
  std::vector<uint8_t> buf(run * B);
  for (uint64_t first = 0; first < h.data_blocks; first += run) {
    const uint64_t n = std::min(run, h.data_blocks - first), begin = first * B;
    const uint64_t got = begin < size ? std::min(n * B, size - begin) : 0;
    if (got > 0 && (file_seek(data, static_cast<int64_t>(begin)) != 0 || read_bytes(data, buf.data(), got) != got))
      return 2;
    std::memset(buf.data() + got, 0, n * B - got);
    // The blocks of a run are hashed on the workers, a slice each.
    const uint64_t slices = (n + SLICE_BLOCKS - 1) / SLICE_BLOCKS;
    std::vector<uint64_t> unknown(slices), damaged(slices);
    parallel_for(slices, [&](size_t s) {
      for (uint64_t k = s * SLICE_BLOCKS; k < std::min(n, (s + 1) * SLICE_BLOCKS); ++k) {
        const BlockHash* want = reader->block_hash_of(first + k);
        if (!want)
          ++unknown[s];
        else if (block_hash(buf.data() + k * B, B) != *want)
          ++damaged[s];
      }
    });
    for (uint64_t s = 0; s < slices; ++s) m.unknown += unknown[s], m.damaged += damaged[s];
  }
  const uint64_t known = m.blocks - m.unknown;
  if ((known - m.damaged) * FOREIGN_SHARE < known && m.damaged > h.parity_blocks)
    m.state = RecordState::foreign;
  else
    m.state = m.damaged > 0 || m.size_differs ? RecordState::damaged : RecordState::matches;
  return 0;
}

}  // namespace ozarn
