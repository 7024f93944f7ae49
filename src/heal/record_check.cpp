// The comparison of match_record: the record's header and index through
// the record reader, the archive in runs of blocks.
#include "heal/record_check.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/file.h"
#include "platform/fs.h"
#include "recovery/block_check.h"
#include "recovery/layout.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"

namespace ozarn {

namespace {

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
  const uint64_t size = static_cast<uint64_t>(have);
  m.size_differs = size != h.archive_size;
  if (size > h.archive_size || h.archive_size - size > static_cast<uint64_t>(record_size)) {
    m.state = RecordState::foreign;
    return 0;
  }
  m.blocks = h.data_blocks;
  // Read through the descriptor (whatever the stream holds is written out first).
  std::vector<uint8_t> state(h.data_blocks, BLOCK_GOOD);
  if (std::fflush(data) != 0 || !check_blocks(*reader, os::fileno(data), size, state, false, [](uint64_t, bool) {}))
    return 2;
  for (uint8_t s : state) m.unknown += s == BLOCK_UNKNOWN, m.damaged += s == BLOCK_DAMAGED;
  const uint64_t known = m.blocks - m.unknown;
  if ((known - m.damaged) * FOREIGN_SHARE < known && m.damaged > h.parity_blocks)
    m.state = RecordState::foreign;
  else
    m.state = m.damaged > 0 || m.size_differs ? RecordState::damaged : RecordState::matches;
  return 0;
}

}  // namespace ozarn
