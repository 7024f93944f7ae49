// Builds archives in-process with the library's own writers (entry
// encoding, BCH parity, container headers), and tells where each entry's
// pieces lie so that tests can damage them precisely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "format/container.h"

namespace ozarn_test {

struct TestEntry {
  std::string path;               // stored path; directories end with '/'
  std::vector<uint8_t> data;      // file contents
  uint32_t mode = 0644;
  int64_t mtime = 1700000000;     // 2023-11-14 22:13:20 UTC
  int level = 6;                  // requested level (a directory records it)
  int t = 8;                      // correction capability, 0 = no parity
  const ozarn::BchCode* pinned = nullptr;  // a fixed code instead of the one t picks
  // When set, written as given (header fields and blob), for crafted entries.
  std::optional<ozarn::EntryRecord> raw;
  std::vector<uint8_t> raw_blob;
};

struct BuiltEntry {
  ozarn::EntryRecord rec;
  uint64_t header_offset = 0;
  uint64_t blob_offset = 0;  // first blob byte in the archive
};

// Writes header, entries and end marker to path; returns where each entry lies.
std::vector<BuiltEntry> build_archive(const std::string& path, const std::vector<TestEntry>& entries);

// A file entry / a directory entry, for brevity.
TestEntry file_entry(const std::string& path, const std::vector<uint8_t>& data, uint32_t mode = 0644, int t = 8,
                     int level = 6);
TestEntry dir_entry(const std::string& path, uint32_t mode = 0755);
std::vector<uint8_t> bytes_of(const std::string& text);
// The catalogue code of that m and t (the test fails when there is none).
const ozarn::BchCode* code_with(int m, int t);

}  // namespace ozarn_test
