// Reading ozarn archives from their headers alone (no blob is read): one row
// per entry with its sizes and BCH code, and the `list` mode on top.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "packgauge/options.h"

namespace ozarn::gauge {

struct OzarnRow {
  std::string path;
  bool directory = false;
  uint64_t original = 0;
  uint64_t payload = 0;
  uint64_t stored = 0;
  unsigned level = 0;
  unsigned code_id = 0;  // 0: no parity
  unsigned m = 0, t = 0;
  uint64_t parity = 0;   // stored - payload for an entry with parity
};

struct OzarnSummary {
  std::vector<OzarnRow> rows;  // what could be read, in archive order
  // Sums of the rows; each stops at 2^64 - 1 (saturated is then set) since
  // the headers may claim any sizes.
  uint64_t original = 0, payload = 0, stored = 0, parity = 0;
  bool saturated = false;
  std::string damage;          // empty when the walk reached the end marker
};

// Walks the entries of an archive whose header has been read (size = its
// length in bytes) with the format's entry iterator, strictly: the first
// corrupt header, a blob the file does not hold, or an end marker with
// entries after it ends the walk as damage.
OzarnSummary walk_ozarn_entries(FILE* f, uint64_t size);

// The same for an archive file; nothing when it cannot be opened or its
// header is not that of an ozarn archive.
std::optional<OzarnSummary> summarise_archive_file(const std::string& path);

// total += part, or total = 2^64 - 1 and false when that would pass it.
bool saturating_add(uint64_t& total, uint64_t part);

// original / stored; nothing when stored is 0.
std::optional<double> ratio_of(uint64_t original, uint64_t stored);
std::string ratio_text(std::optional<double> r);

int run_list(const GaugeOptions& opts);

}  // namespace ozarn::gauge
