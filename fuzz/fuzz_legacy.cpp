// Legacy "EKVT" readers on arbitrary bytes: the archive and entry header
// readers, stepping through the entries, and open_legacy_archive.
#include <cstring>

#include "format/checksum.h"
#include "fuzz_support.h"
#include "repair/legacy.h"

using namespace ozarn;

namespace {

// Any nonzero return from a reader ends the walk quietly, since most arbitrary inputs are
// malformed; the checks bind only headers that were accepted.
void step_through(const uint8_t* data, size_t size) {
  File f = ozarn_fuzz::memory_stream(data, size);
  uint8_t version = 0;
  uint32_t count = 0;
  if (read_legacy_archive_header(f.get(), &version, &count) != 0) return;
  FUZZ_CHECK(version == LEGACY_VERSION);
  for (;;) {
    LegacyEntryRecord rec;
    int64_t at = file_tell(f.get());
    int rc = read_legacy_entry_header(f.get(), rec);
    if (rc != 0) break;
    FUZZ_CHECK(!rec.path.empty() && stored_path_is_safe(rec.path));
    FUZZ_CHECK(rec.level <= 9 && rec.rs_level <= 4);
    int64_t blob_at = file_tell(f.get());
    FUZZ_CHECK(blob_at == at + static_cast<int64_t>(LEGACY_ENTRY_HEADER_SIZE + rec.path.size()));
    EntryRecord cur = legacy_to_entry_record(rec);
    // An EntryRecord holds the code id as a low and a high byte, so this catches a conversion that
    // loses either one.
    FUZZ_CHECK(cur.path == rec.path && cur.code_id() == rec.code_id);
    // Comparing with the bytes left, instead of adding stored_size to blob_at, cannot overflow on
    // a huge stored size, and it keeps the cast below non-negative.
    if (rec.stored_size > size - static_cast<uint64_t>(blob_at)) break;
    if (file_skip(f.get(), static_cast<int64_t>(rec.stored_size)) != 0) break;
  }
}

void whole_archive(const uint8_t* data, size_t size) {
  const char* path = ozarn_fuzz::input_as_file(data, size);
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t archive_size = 0, end_marker = 0;
  EntryList list;
  if (open_legacy_archive(path, &version, &count, &archive_size, list, &end_marker) != 0) return;
  FUZZ_CHECK(archive_size == size && end_marker == size - 2);
  // Running offset where the next entry has to begin: an entry at expect with total_size 100 puts
  // the next one at expect + 100, so gaps and overlaps both fail.
  uint64_t expect = LEGACY_ARCHIVE_HEADER_SIZE;
  for (const auto& item : list.items) {
    FUZZ_CHECK(item.header_offset == expect);
    FUZZ_CHECK(item.total_size > LEGACY_ENTRY_HEADER_SIZE && item.total_size <= size - expect);
    FUZZ_CHECK(std::memcmp(data + item.header_offset + LEGACY_ENTRY_HEADER_SIZE, item.path.data(), item.path.size()) ==
               0);
    expect += item.total_size;
  }
  // With an empty list this requires the end marker to follow the archive header directly.
  FUZZ_CHECK(expect == end_marker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  step_through(data, size);
  whole_archive(data, size);
  // Again with every header's CRC-32 made right.
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, LEGACY_ENTRY_HEADER_SIZE, 78, crc32);
  // An unchanged copy would only repeat the two passes above.
  if (fixed != std::vector<uint8_t>(data, data + size)) {
    step_through(fixed.data(), fixed.size());
    whole_archive(fixed.data(), fixed.size());
  }
  return 0;
}
