/*
 * Decodes EKVT archives, both one record at a time and as a whole-archive check. Both routes meet
 * in parse_legacy_fields: read_legacy_entry_header calls it on bytes read from the file, and
 * open_legacy_archive reaches it through the callbacks of legacy_header_layout while an
 * EntryIterator walks the file. For record-by-record reading, read_legacy_archive_header must come
 * first, since it leaves the file at the first entry. Results are built in locals and handed over
 * at the end, so a failed call does not leave a half-filled record or list.
 */
#include "repair/legacy.h"

#include <cerrno>
#include <cstring>

#include "bch/catalogue.h"
#include "common/diag.h"
#include "common/file.h"
#include "format/checksum.h"
#include "repair/messages.h"

namespace ozarn {

namespace {

// Starts at the highest byte and shifts down to p[0], so the result does not depend on host byte
// order or alignment: bytes 34 12 (hex) with width 2 give 0x1234. A width above 8 would push high
// bytes out.
uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The fields of an 82-byte header whose CRC-32 has been checked; false when
// a level or the BCH code id is invalid.
bool parse_legacy_fields(const uint8_t* h, LegacyEntryRecord& r) {
  // Bytes 0-1, the path length, are left to the caller, and r.path is not touched. The fields are
  // filled before the checks, so r holds rejected values when the result is false.
  r.level = h[2];
  r.rs_level = h[3];
  r.flags = h[4];
  r.reserved = h[5];
  r.original_size = get_le(h + 6, 8);
  r.stored_size = get_le(h + 14, 8);
  r.payload_size = get_le(h + 22, 8);
  std::memcpy(r.digest.data(), h + 30, 32);
  r.mode = static_cast<uint32_t>(get_le(h + 62, 4));
  r.mtime = static_cast<int64_t>(get_le(h + 66, 8));
  r.code_id = static_cast<uint16_t>(get_le(h + 74, 2));
  r.crc16 = static_cast<uint16_t>(get_le(h + 76, 2));
  if (r.level > 9 || r.rs_level > 4) return false;
  if (r.flags & ENTRY_FLAG_BCH) return bch_code_by_id(r.code_id) != nullptr;
  // Without the BCH flag the id has to be zero, so a header cannot name a code it does not use.
  return r.code_id == 0;
}

bool legacy_decode(const uint8_t* h, EntryRecord& e, uint8_t* rs_level) {
  LegacyEntryRecord r;
  if (!parse_legacy_fields(h, r)) return false;
  // The path is still empty here, because the header holds only its length.
  e = legacy_to_entry_record(r);
  *rs_level = r.rs_level;
  return true;
}

// The protection layers only add bytes, so a payload larger than its stored form is impossible;
// without either layer the two sizes are equal.
bool legacy_consistent(const EntryRecord& e, uint8_t) {
  if (e.is_directory()) return e.original_size == 0 && e.stored_size == 0 && e.payload_size == 0;
  return e.payload_size <= e.stored_size;
}

}  // namespace

const HeaderLayout& legacy_header_layout() {
  // The second number is 82 - 4 = 78, the offset of the stored CRC-32 and also the count of bytes
  // it covers.
  static const HeaderLayout layout{LEGACY_ENTRY_HEADER_SIZE, LEGACY_ENTRY_HEADER_SIZE - 4, legacy_decode,
                                   legacy_consistent};
  return layout;
}

// The Reed–Solomon level is not carried over; legacy_decode passes it on separately.
EntryRecord legacy_to_entry_record(const LegacyEntryRecord& rec) {
  EntryRecord e;
  e.path = rec.path;
  e.level = rec.level;
  e.flags = rec.flags;
  e.set_code_id(rec.code_id);
  e.original_size = rec.original_size;
  e.stored_size = rec.stored_size;
  e.payload_size = rec.payload_size;
  e.digest = rec.digest;
  e.mode = rec.mode;
  e.mtime = rec.mtime;
  e.crc16 = rec.crc16;
  return e;
}

int read_legacy_archive_header(FILE* f, uint8_t* version, uint32_t* entry_count) {
  uint8_t h[LEGACY_ARCHIVE_HEADER_SIZE];
  if (read_bytes(f, h, sizeof h) != sizeof h) return -1;
  if (std::memcmp(h, LEGACY_MAGIC, 4) != 0) return -1;
  // Set before the version test, so a caller can still learn which version was refused.
  if (version) *version = h[4];
  if (h[4] != LEGACY_VERSION) return -1;
  if (entry_count) *entry_count = static_cast<uint32_t>(get_le(h + 6, 4));
  return 0;
}

int read_legacy_entry_header(FILE* f, LegacyEntryRecord& rec) {
  uint8_t h[LEGACY_ENTRY_HEADER_SIZE];
  // The end marker is only two bytes long, so asking for all 82 at once would fail at the end of a
  // valid archive.
  if (read_bytes(f, h, 2) != 2) return -1;
  const uint64_t path_len = get_le(h, 2);
  if (path_len == 0) return 1;
  if (read_bytes(f, h + 2, LEGACY_ENTRY_HEADER_SIZE - 2) != LEGACY_ENTRY_HEADER_SIZE - 2) return -1;
  // The checksum includes the path length, so this must pass before path_len sizes the string
  // below.
  if (crc32(h, 78) != static_cast<uint32_t>(get_le(h + 78, 4))) return -1;

  LegacyEntryRecord r;
  if (!parse_legacy_fields(h, r)) return -1;

  r.path.resize(path_len);
  if (read_bytes(f, r.path.data(), path_len) != path_len) return -1;
  if (!stored_path_is_safe(r.path)) return -1;
  rec = std::move(r);
  return 0;
}

// The list is emptied at once and filled only on success, but version and entry_count may already
// be set when a later entry fails.
int open_legacy_archive(const char* path, uint8_t* version, uint32_t* entry_count, uint64_t* archive_size,
                        EntryList& list, uint64_t* end_marker_offset) {
  list.items.clear();
  File f;
  if (open_regular_for_reading(path, f) != 0) {
    report(repair_msg::LEGACY_CANNOT_OPEN, path, std::strerror(errno));
    return -1;
  }
  const int64_t size = file_size(f.get());
  if (size < 0) return -1;
  if (read_legacy_archive_header(f.get(), version, entry_count) != 0) {
    report(repair_msg::LEGACY_BAD_MAGIC, path);
    return -1;
  }
  const uint64_t total = static_cast<uint64_t>(size);
  EntryList found;
  found.items.reserve(64);
  EntryIterator it(f.get(), total, WalkMode::STRICT, legacy_header_layout(), LEGACY_ARCHIVE_HEADER_SIZE);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      if (!step.marker_is_last) {
        report(repair_msg::LEGACY_TRAILING, path);
        return -1;
      }
      if (archive_size) *archive_size = total;
      // For the END step the offset is that of the marker itself.
      if (end_marker_offset) *end_marker_offset = step.offset;
      list = std::move(found);
      return 0;
    }
    if (step.kind != StepKind::ENTRY) {
      report(repair_msg::LEGACY_CORRUPT_HEADER, path);
      return -1;
    }
    // The blob must lie inside the file: a seek past the end would succeed
    // and leave the fault to be found later as a corrupt header.
    if (!step.blob_fits) {
      report(repair_msg::LEGACY_TRUNCATED, path);
      return -1;
    }
    found.items.push_back({step.rec.path, step.offset, step.extent_end() - step.offset, step.rec.is_directory()});
  }
}

}  // namespace ozarn
