// bench: compresses the inputs with ozarn and every peer found, across
// levels, restores each result and checks it against the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packgauge/options.h"

namespace ozarn::gauge {

struct BenchRun {
  std::string tool;
  int level = 0;
  uint64_t bytes = 0;
  double compress_s = 0, decompress_s = 0;
  long compress_peak_kib = 0, decompress_peak_kib = 0;
  bool verified = false;
  std::optional<uint64_t> parity;  // ozarn: BCH parity bytes in the archive
  std::string failure;             // empty when both directions ran
};

int run_bench(const GaugeOptions& opts);

}  // namespace ozarn::gauge
