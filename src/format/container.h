// Archive container, format version 5.
//
//   archive := ArchiveHeader(16) { EntryHeader(80) path blob }* end-marker(2 zero bytes)
//
// ArchiveHeader:  0-3 "OZRN"  4 version (5)  5 reserved  6-9 entry count (u32)  10-15 reserved
// EntryHeader:    0-1 path length (0 = end marker)  2 level  3 BCH id low byte  4 flags
//                 5 BCH id high byte  6-13 original size  14-21 stored size  22-29 payload size
//                 30-61 SHA-256 of the data  62-65 mode  66-73 mtime (signed)
//                 74-75 CRC-16 of the payload  76-79 CRC-32 of bytes 0..75
// All integers little-endian; no padding anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "format/archive_input.h"

namespace ozarn {

inline constexpr char ARCHIVE_MAGIC[4] = {'O', 'Z', 'R', 'N'};
inline constexpr uint8_t ARCHIVE_VERSION = 5;
inline constexpr size_t ARCHIVE_HEADER_SIZE = 16;
inline constexpr size_t ENTRY_HEADER_SIZE = 80;
inline constexpr size_t MAX_PATH_LENGTH = 65535;
inline constexpr uint8_t ENTRY_FLAG_DIRECTORY = 0x02;
inline constexpr uint8_t ENTRY_FLAG_BCH = 0x04;

struct EntryRecord {
  std::string path;
  uint8_t level = 0;
  uint8_t code_id_low = 0;
  uint8_t flags = 0;
  uint8_t code_id_high = 0;
  uint64_t original_size = 0;
  uint64_t stored_size = 0;
  uint64_t payload_size = 0;
  std::array<uint8_t, 32> digest{};
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t crc16 = 0;

  uint16_t code_id() const { return static_cast<uint16_t>(code_id_low | (code_id_high << 8)); }
  void set_code_id(uint16_t id) {
    code_id_low = static_cast<uint8_t>(id & 0xff);
    code_id_high = static_cast<uint8_t>(id >> 8);
  }
  bool is_directory() const { return (flags & ENTRY_FLAG_DIRECTORY) != 0; }
  bool has_bch() const { return (flags & ENTRY_FLAG_BCH) != 0; }
};

struct EntryListItem {
  std::string path;
  uint64_t header_offset = 0;  // first header byte of the entry
  uint64_t total_size = 0;     // header + path + stored size
  bool is_directory = false;
};

struct EntryList {
  std::vector<EntryListItem> items;
};

// 0, or -1 on a short write.
int write_archive_header(FILE* f, uint32_t entry_count, uint8_t version);
// 0; -1 short or wrong magic; -2 wrong version (version is stored then).
int read_archive_header(FILE* f, uint8_t* version, uint32_t* entry_count);
// Opens for reading, takes the size, reads the header; the file is left at
// offset 16.  0, 2 (cannot open / size) or 3 (bad header), messages printed.
int open_archive(const char* path, File& out, uint32_t* entry_count, uint64_t* archive_size);
// The same through an input of the archive's bytes: the input is positioned
// nowhere (every read names its offset).
int open_archive(const char* path, std::unique_ptr<ArchiveInput>& out, uint32_t* entry_count);
// Reads and checks the header of the archive `name` held by an input: 0, or
// 3 after the message.
int check_archive_header(const ArchiveInput& in, const char* name, uint32_t* entry_count);
// 0, or -1 when the path is longer than 65535 bytes or a write falls short.
int write_entry_header(FILE* f, const EntryRecord& rec);
// 0 with the record (file at the first blob byte), 1 at the end marker, -1
// when truncated or invalid.
int read_entry_header(FILE* f, EntryRecord& rec);
// Fields of an 80-byte header whose CRC-32 has been checked, path left
// empty: false when the level is above 9 or the BCH flag names a code that is
// not in the catalogue.
bool decode_entry_fields(const uint8_t* h, EntryRecord& rec);
// Validates a whole archive up to its end marker; 0 or -1 (message printed).
int read_entry_list(const char* path, uint8_t* version, uint32_t* entry_count, uint64_t* archive_size,
                    EntryList& list, uint64_t* end_marker_offset);
// The same over an input of the archive named `name`.
int read_entry_list(const ArchiveInput& in, const char* name, uint8_t* version, uint32_t* entry_count,
                    EntryList& list, uint64_t* end_marker_offset);
void free_entry_list(EntryList& list);

// The stored-path rule shared with the legacy reader: false for a path that
// begins with '/', is "..", begins with "../", contains "/../" or ends with "/..".
bool stored_path_is_safe(const std::string& path);

}  // namespace ozarn
