// The entry iterator on arbitrary bytes in all three modes, with entries
// rejected now and then, and the archive-header salvage: every walk ends,
// moves forward, and reports only entries that lie inside the file.
#include <cstring>

#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "fuzz_support.h"
#include "repair/header_salvage.h"
#include "repair/legacy.h"

using namespace ozarn;

namespace {

void walk(const uint8_t* data, size_t size, WalkMode mode, const HeaderLayout& layout, bool reject_some) {
  File f = ozarn_fuzz::memory_stream(data, size);
  EntryIterator it(f.get(), size, mode, layout);
  uint64_t last = 0;
  bool first = true;
  for (size_t n = 0;; ++n) {
    FUZZ_CHECK(n <= size);  // every step moves past at least one byte
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) {
      if (s.skipped_from != NO_OFFSET) FUZZ_CHECK(s.skipped_from < s.skipped_to && s.skipped_to <= size);
      break;
    }
    FUZZ_CHECK(first || s.offset > last);
    first = false;
    last = s.offset;
    FUZZ_CHECK(s.offset >= ARCHIVE_HEADER_SIZE && s.blob_offset == s.offset + layout.size + s.rec.path.size());
    FUZZ_CHECK(s.blob_offset <= size);
    FUZZ_CHECK(!s.rec.path.empty() && s.rec.level <= 9);
    FUZZ_CHECK(s.path_unsafe != stored_path_is_safe(s.rec.path));
    FUZZ_CHECK(std::memcmp(data + s.offset + layout.size, s.rec.path.data(), s.rec.path.size()) == 0);
    if (s.corrected_bits > 0 || s.found_by_scan) FUZZ_CHECK(s.blob_fits && !s.path_unsafe);
    if (s.skipped_from != NO_OFFSET) FUZZ_CHECK(s.skipped_from < s.skipped_to && s.skipped_to == s.offset);
    if (mode == WalkMode::STRICT && !s.blob_fits) break;
    if (reject_some && (s.offset & 1)) it.reject();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  for (WalkMode mode : {WalkMode::STRICT, WalkMode::CORRECT, WalkMode::SALVAGE}) {
    walk(data, size, mode, current_header_layout(), mode == WalkMode::SALVAGE);
    walk(data, size, mode, legacy_header_layout(), false);
  }
  {
    File f = ozarn_fuzz::memory_stream(data, size);
    const int r = salvage_archive_header(f.get(), size);
    FUZZ_CHECK(r >= -1 && r <= 1);
  }
  // Again with every header's CRC-32 made right, so that the walks get deep.
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, ENTRY_HEADER_SIZE, 76, crc32);
  if (fixed != std::vector<uint8_t>(data, data + size)) walk(fixed.data(), fixed.size(), WalkMode::SALVAGE,
                                                             current_header_layout(), true);
  return 0;
}
