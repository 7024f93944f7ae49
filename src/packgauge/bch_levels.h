// bch: archives the inputs through ozarn at -e 0 .. -e 7 and reports what
// the error correction costs at each level.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "packgauge/options.h"

namespace ozarn::gauge {

struct BchLevelRow {
  int level = 0;
  int t = 0;
  uint64_t archive_bytes = 0;
  uint64_t parity_bytes = 0;         // archive_bytes - the -e 0 archive's bytes
  uint64_t header_parity = 0;        // the same, summed from the entry headers
  double encode_s = 0;
  std::map<unsigned, uint64_t> codes;  // code id -> entries using it
};

int run_bch(const GaugeOptions& opts);

}  // namespace ozarn::gauge
