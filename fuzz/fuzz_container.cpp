// Archive container readers on arbitrary bytes: the archive header, the
// stepping reader (read_entry_header and a checked blob skip, the way the
// listing modes walk an archive), open_archive and read_entry_list.
#include <cstring>

#include "format/container.h"
#include "format/checksum.h"
#include "fuzz_support.h"

using namespace ozarn;

namespace {

// Every record the reader accepts obeys the format's rules.
void check_record(const EntryRecord& rec) {
  FUZZ_CHECK(!rec.path.empty() && rec.path.size() <= MAX_PATH_LENGTH);
  FUZZ_CHECK(stored_path_is_safe(rec.path));
  FUZZ_CHECK(rec.level <= 9);
}

void step_through(const uint8_t* data, size_t size) {
  File f = ozarn_fuzz::memory_stream(data, size);
  uint8_t version = 0;
  uint32_t count = 0;
  if (read_archive_header(f.get(), &version, &count) != 0) return;
  for (;;) {
    EntryRecord rec;
    int64_t at = file_tell(f.get());
    FUZZ_CHECK(at >= 0 && static_cast<uint64_t>(at) <= size);
    int rc = read_entry_header(f.get(), rec);
    if (rc != 0) break;
    check_record(rec);
    int64_t blob_at = file_tell(f.get());
    FUZZ_CHECK(blob_at == at + static_cast<int64_t>(ENTRY_HEADER_SIZE + rec.path.size()));
    if (rec.stored_size > size - static_cast<uint64_t>(blob_at)) break;
    if (file_skip(f.get(), static_cast<int64_t>(rec.stored_size)) != 0) break;
  }
}

void whole_archive(const uint8_t* data, size_t size) {
  const char* path = ozarn_fuzz::input_as_file(data, size);
  {
    File f;
    uint32_t count = 0;
    uint64_t archive_size = 0;
    int rc = open_archive(path, f, &count, &archive_size);
    FUZZ_CHECK(rc == 0 || rc == 3);
    if (rc == 0) FUZZ_CHECK(archive_size == size && file_tell(f.get()) == 16);
  }
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t archive_size = 0, end_marker = 0;
  EntryList list;
  if (read_entry_list(path, &version, &count, &archive_size, list, &end_marker) != 0) {
    FUZZ_CHECK(list.items.empty());
    return;
  }
  // The entries tile the file exactly between the header and the marker.
  FUZZ_CHECK(archive_size == size && end_marker == size - 2);
  uint64_t expect = ARCHIVE_HEADER_SIZE;
  for (const auto& item : list.items) {
    FUZZ_CHECK(item.header_offset == expect);
    FUZZ_CHECK(item.total_size >= ENTRY_HEADER_SIZE + 1 && item.total_size <= size - expect);
    FUZZ_CHECK(stored_path_is_safe(item.path));
    FUZZ_CHECK(std::memcmp(data + item.header_offset + ENTRY_HEADER_SIZE, item.path.data(), item.path.size()) == 0);
    expect += item.total_size;
  }
  FUZZ_CHECK(expect == end_marker);
  free_entry_list(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  step_through(data, size);
  whole_archive(data, size);
  // Again with every header's CRC-32 made right.
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, ENTRY_HEADER_SIZE, 76, crc32);
  if (fixed != std::vector<uint8_t>(data, data + size)) {
    step_through(fixed.data(), fixed.size());
    whole_archive(fixed.data(), fixed.size());
  }
  return 0;
}
