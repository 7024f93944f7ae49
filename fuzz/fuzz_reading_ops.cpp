// The reading operations on arbitrary archive files: -l, -i, -tr and -t,
// as the command line calls them, with and without a selector and a date
// filter (chosen by the input's length, so that the archive bytes stay
// untouched).  They must return one of their exit statuses; -t writes
// nothing.
#include <string>
#include <vector>

#include "format/checksum.h"
#include "format/container.h"
#include "fuzz_support.h"
#include "ops/extract.h"
#include "ops/list.h"

using namespace ozarn;

namespace {

void run_all(const uint8_t* data, size_t size) {
  const char* path = ozarn_fuzz::input_as_file(data, size);
  DateFilter year;
  year.year = 2024;
  const DateFilter* filter = (size & 1) ? &year : nullptr;
  std::vector<std::string> selectors;
  if (size & 2) selectors.push_back("tree/sub");
  for (int rc : {list_archive(path, selectors, filter), inspect_archive(path, selectors, filter),
                 tree_archive(path, selectors, filter),
                 extract_or_test(path, nullptr, OverwriteMode::no_clobber, false, selectors, filter)})
    FUZZ_CHECK(rc == 0 || rc == 2 || rc == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  run_all(data, size);
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, ENTRY_HEADER_SIZE, 76, crc32);
  if (fixed != std::vector<uint8_t>(data, data + size)) run_all(fixed.data(), fixed.size());
  return 0;
}
