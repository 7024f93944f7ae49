// scan: walks paths (never following symbolic links), recognises archives
// by content and ranks them by ratio, best first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packgauge/options.h"
#include "packgauge/recognise.h"

namespace ozarn::gauge {

struct ScanRow {
  std::string path;
  uint64_t stored = 0;  // the file's size
  Recognition what;
  std::string unreadable;  // why the file could not be read, when it could not
};

// The recognised files below the paths, in walk order (names sorted); *status
// is raised to 2 for a path or directory that cannot be read.
std::vector<ScanRow> scan_paths(const std::vector<std::string>& paths, int* status);
// Best ratio first; rows without a ratio last, in path order.
void rank_rows(std::vector<ScanRow>& rows);

int run_scan(const GaugeOptions& opts);

}  // namespace ozarn::gauge
