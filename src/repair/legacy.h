// Legacy archive format ("EKVT", version 1), read by repair only.
//
//   archive := header(16) { entry-header(82) path blob }* end-marker(2 zero bytes)
//
// Archive header: 0-3 "EKVT"  4 version (1)  5 reserved  6-9 entry count  10-15 reserved
// Entry header:   0-1 path length (0 = end marker)  2 level  3 Reed–Solomon level (0..4)
//                 4 flags (0x02 directory, 0x04 BCH)  5 reserved  6-13 original size
//                 14-21 stored size  22-29 payload size  30-61 SHA-256 of the data
//                 62-65 mode  66-73 mtime (signed)  74-75 BCH code id  76-77 CRC-16 of
//                 the payload  78-81 CRC-32 of bytes 0..77
// Blob, inside out: payload -> BCH protection when flag 0x04 -> Reed–Solomon
// protection with p = 8·r parity symbols per block when r > 0.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "format/container.h"
#include "format/entry_iterator.h"

namespace ozarn {

inline constexpr char LEGACY_MAGIC[4] = {'E', 'K', 'V', 'T'};
inline constexpr uint8_t LEGACY_VERSION = 1;
inline constexpr size_t LEGACY_ARCHIVE_HEADER_SIZE = 16;
inline constexpr size_t LEGACY_ENTRY_HEADER_SIZE = 82;

struct LegacyEntryRecord {
  std::string path;
  uint8_t level = 0;
  uint8_t rs_level = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  uint64_t original_size = 0;
  uint64_t stored_size = 0;
  uint64_t payload_size = 0;
  std::array<uint8_t, 32> digest{};
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t code_id = 0;
  uint16_t crc16 = 0;
};

// The same fields in the form of a current entry record.
EntryRecord legacy_to_entry_record(const LegacyEntryRecord& rec);

// The legacy entry header for the entry iterator; the format byte it
// reports (EntryStep::aux) is the Reed–Solomon level.
const HeaderLayout& legacy_header_layout();

// 0, or -1 when short, with a wrong magic or a version other than 1.
int read_legacy_archive_header(FILE* f, uint8_t* version, uint32_t* entry_count);
// 0 with the record (file at the first blob byte), 1 at the end marker, -1
// when truncated or invalid.
int read_legacy_entry_header(FILE* f, LegacyEntryRecord& rec);
// Validates a whole legacy archive up to its end marker, like read_entry_list;
// 0 or -1 (message printed).
int open_legacy_archive(const char* path, uint8_t* version, uint32_t* entry_count, uint64_t* archive_size,
                        EntryList& list, uint64_t* end_marker_offset);

}  // namespace ozarn
