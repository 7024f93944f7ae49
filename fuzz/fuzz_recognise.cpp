// The recognisers of ozarn-packgauge's scan on arbitrary bytes: ozarn, zip
// (zip64 too), gzip, xz, lzip, zstd and bzip2 structures read from a file of
// any content.  Whatever they report must fit the file: a recognised file
// never claims more entries than its size allows.
#include "fuzz_support.h"
#include "packgauge/recognise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  ozarn::File f = ozarn_fuzz::memory_stream(data, size);
  if (!f) return 0;
  ozarn::gauge::Recognition r = ozarn::gauge::recognise(f.get(), size);
  if (r.format.empty()) FUZZ_CHECK(!r.original && !r.entries && r.damage.empty());
  // Every ozarn entry takes at least 81 bytes and every zip entry 46.
  if (r.entries) FUZZ_CHECK(*r.entries <= size / 46);
  if (!r.damage.empty()) FUZZ_CHECK(!r.original);
  return 0;
}
