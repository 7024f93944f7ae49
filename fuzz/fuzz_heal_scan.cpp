// The healing scan on arbitrary archive files: it must end, and every patch
// it keeps must lie inside the file, in order, and change the byte it
// names; the entries it could not put right carry a reason.
#include <vector>

#include "format/checksum.h"
#include "format/container.h"
#include "fuzz_support.h"
#include "heal/scan.h"

using namespace ozarn;

namespace {

void scan(const uint8_t* data, size_t size) {
  const char* path = ozarn_fuzz::input_as_file(data, size);
  const ScanResult r = scan_archive(path);
  FUZZ_CHECK(r.status == 0 || r.status == 2 || r.status == 3);
  uint64_t last = 0;
  for (size_t i = 0; i < r.patches.size(); ++i) {
    const BytePatch& p = r.patches[i];
    FUZZ_CHECK(p.offset < size && data[p.offset] != p.value);
    FUZZ_CHECK(i == 0 || p.offset > last);
    last = p.offset;
  }
  for (const ScanProblem& p : r.problems) FUZZ_CHECK(p.what != nullptr && p.offset <= size);
  FUZZ_CHECK(r.headers_fixed <= r.entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  scan(data, size);
  // Again with every header's CRC-32 made right, so that the scan gets deep.
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, ENTRY_HEADER_SIZE, 76, crc32);
  if (fixed != std::vector<uint8_t>(data, data + size)) scan(fixed.data(), fixed.size());
  return 0;
}
