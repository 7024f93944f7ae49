// What an archive's own codes say about it, without a recovery record: every
// entry header checked by its CRC-32 (one- and two-bit flips corrected), every
// BCH codeword of every entry decoded, and every payload checked by its
// CRC-16.  The corrections found are kept as byte patches; an entry whose
// bytes were corrected (header or codewords) counts as put right only when
// its data, decoded through the patches, passes its CRC-16 and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ozarn {

// One corrected byte of the archive.
struct BytePatch {
  uint64_t offset;
  uint8_t value;
};

// Something the archive's codes find damaged and cannot put right.
struct ScanProblem {
  std::string path;  // the entry's stored path; empty where no entry could be read
  uint64_t offset;   // the entry's header (or where the walk stopped)
  const char* what;  // one of the heal messages' reasons
};

struct ScanResult {
  int status = 0;                   // 0 read through; 2 cannot read; 3 the archive header is bad
  uint64_t entries = 0;             // entries walked
  uint64_t headers_fixed = 0;       // headers put right by flipping one or two bits
  uint64_t codewords_fixed = 0;     // BCH codewords that decoded with errors
  std::vector<BytePatch> patches;   // sorted by offset, proved right
  std::vector<ScanProblem> problems;
  bool clean() const { return status == 0 && patches.empty() && problems.empty() && headers_fixed == 0; }
};

// Reads the whole archive once.  Messages only for an archive that cannot be
// opened or whose archive header is bad (status 2 or 3).
ScanResult scan_archive(const char* archive);

}  // namespace ozarn
