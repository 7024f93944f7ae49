// Readers and writers of the version-5 archive container (layout in
// container.h).  Every size read from a file is checked against the file's
// own size before it is used to seek, since a seek past the end "succeeds".
#include "format/container.h"

#include <cerrno>
#include <cstring>

#include "bch/catalogue.h"
#include "common/diag.h"
#include "format/checksum.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"

namespace ozarn {

namespace {

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Entry header field offsets.
enum : size_t {
  EH_PATH_LENGTH = 0,
  EH_LEVEL = 2,
  EH_CODE_LOW = 3,
  EH_FLAGS = 4,
  EH_CODE_HIGH = 5,
  EH_ORIGINAL_SIZE = 6,
  EH_STORED_SIZE = 14,
  EH_PAYLOAD_SIZE = 22,
  EH_DIGEST = 30,
  EH_MODE = 62,
  EH_MTIME = 66,
  EH_CRC16 = 74,
  EH_CRC32 = 76,
};

// Reports why path could not be opened (errno and not_regular as the
// openers leave them): 2.  A directory is refused like a file that cannot
// be opened; anything else but a regular file (a FIFO would block every
// reader, a device never end) is refused at once.
int report_open_failure(const char* path, bool not_regular) {
  if (not_regular && errno != EISDIR)
    report(MSG_NOT_REGULAR_ARCHIVE, path);
  else
    report(MSG_CANNOT_OPEN, path, std::strerror(errno));
  return 2;
}

// Opens path for reading and takes its size.  0, or 2 after the message
// (none when only the size fails).
int open_for_reading(const char* path, File& out, uint64_t* size) {
  File f;
  if (int rc = open_regular_for_reading(path, f)) return report_open_failure(path, rc == -2);
  int64_t n = file_size(f.get());
  if (n < 0) return 2;
  *size = static_cast<uint64_t>(n);
  out = std::move(f);
  return 0;
}

// The fields of an archive header: 0; -1 wrong magic; -2 wrong version
// (version is stored then).
int parse_archive_header(const uint8_t* h, uint8_t* version, uint32_t* entry_count) {
  if (std::memcmp(h, ARCHIVE_MAGIC, 4) != 0) return -1;
  *version = h[4];
  if (h[4] != ARCHIVE_VERSION) return -2;
  *entry_count = static_cast<uint32_t>(get_le(h + 6, 4));
  return 0;
}

// The message of a header that read_archive_header refused.
void report_header(int rc, const char* path, uint8_t version) {
  if (rc == -2) {
    if (version == 4)
      report(MSG_VERSION_4, path);
    else
      report(MSG_UNSUPPORTED_VERSION, path, static_cast<int>(version), static_cast<int>(ARCHIVE_VERSION));
  } else if (rc != 0) {
    report(MSG_BAD_MAGIC, path);
  }
}

// The header of an input: as read_archive_header.
int read_input_header(const ArchiveInput& in, uint8_t* version, uint32_t* entry_count) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (!in.read_exact(0, h, sizeof h)) return -1;
  return parse_archive_header(h, version, entry_count);
}

// Reads and checks the archive header, printing the version or magic message.
int check_archive_header(FILE* f, const char* path, uint8_t* version, uint32_t* count) {
  int rc = read_archive_header(f, version, count);
  report_header(rc, path, *version);
  return rc;
}

}  // namespace

int write_archive_header(FILE* f, uint32_t entry_count, uint8_t version) {
  uint8_t h[ARCHIVE_HEADER_SIZE] = {};
  std::memcpy(h, ARCHIVE_MAGIC, 4);
  h[4] = version;
  put_le(h + 6, entry_count, 4);
  return std::fwrite(h, 1, sizeof h, f) == sizeof h ? 0 : -1;
}

int read_archive_header(FILE* f, uint8_t* version, uint32_t* entry_count) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (read_bytes(f, h, sizeof h) != sizeof h) return -1;
  return parse_archive_header(h, version, entry_count);
}

int open_archive(const char* path, File& out, uint32_t* entry_count, uint64_t* archive_size) {
  File f;
  uint64_t size = 0;
  if (int rc = open_for_reading(path, f, &size)) return rc;
  uint8_t version = 0;
  uint32_t count = 0;
  if (check_archive_header(f.get(), path, &version, &count) != 0) return 3;
  *entry_count = count;
  *archive_size = size;
  out = std::move(f);
  return 0;
}

int open_archive(const char* path, std::unique_ptr<ArchiveInput>& out, uint32_t* entry_count) {
  bool not_regular = false;
  std::unique_ptr<FileInput> in = FileInput::open(path, &not_regular);
  if (!in) return report_open_failure(path, not_regular);
  if (check_archive_header(*in, path, entry_count) != 0) return 3;
  out = std::move(in);
  return 0;
}

int check_archive_header(const ArchiveInput& in, const char* name, uint32_t* entry_count) {
  uint8_t version = 0;
  uint32_t count = 0;
  const int rc = read_input_header(in, &version, &count);
  report_header(rc, name, version);
  if (rc != 0) return 3;
  *entry_count = count;
  return 0;
}

bool stored_path_is_safe(const std::string& p) {
  // A zero byte would cut the path short wherever it is used as text, past
  // the checks below ("..\0x" would become "..").
  if (p.find('\0') != std::string::npos) return false;
  if (!p.empty() && p[0] == '/') return false;
  if (p == ".." || p.starts_with("../")) return false;
  if (p.find("/../") != std::string::npos) return false;
  if (p.size() >= 3 && p.ends_with("/..")) return false;
  return true;
}

int write_entry_header(FILE* f, const EntryRecord& rec) {
  if (rec.path.size() > MAX_PATH_LENGTH) return -1;
  uint8_t h[ENTRY_HEADER_SIZE] = {};
  put_le(h + EH_PATH_LENGTH, rec.path.size(), 2);
  h[EH_LEVEL] = rec.level;
  h[EH_CODE_LOW] = rec.code_id_low;
  h[EH_FLAGS] = rec.flags;
  h[EH_CODE_HIGH] = rec.code_id_high;
  put_le(h + EH_ORIGINAL_SIZE, rec.original_size, 8);
  put_le(h + EH_STORED_SIZE, rec.stored_size, 8);
  put_le(h + EH_PAYLOAD_SIZE, rec.payload_size, 8);
  std::memcpy(h + EH_DIGEST, rec.digest.data(), 32);
  put_le(h + EH_MODE, rec.mode, 4);
  put_le(h + EH_MTIME, static_cast<uint64_t>(rec.mtime), 8);
  put_le(h + EH_CRC16, rec.crc16, 2);
  put_le(h + EH_CRC32, crc32(h, EH_CRC32), 4);
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) return -1;
  if (!rec.path.empty() && std::fwrite(rec.path.data(), 1, rec.path.size(), f) != rec.path.size()) return -1;
  return 0;
}

bool decode_entry_fields(const uint8_t* h, EntryRecord& r) {
  r.path.clear();
  r.level = h[EH_LEVEL];
  r.code_id_low = h[EH_CODE_LOW];
  r.flags = h[EH_FLAGS];
  r.code_id_high = h[EH_CODE_HIGH];
  r.original_size = get_le(h + EH_ORIGINAL_SIZE, 8);
  r.stored_size = get_le(h + EH_STORED_SIZE, 8);
  r.payload_size = get_le(h + EH_PAYLOAD_SIZE, 8);
  std::memcpy(r.digest.data(), h + EH_DIGEST, 32);
  r.mode = static_cast<uint32_t>(get_le(h + EH_MODE, 4));
  r.mtime = static_cast<int64_t>(get_le(h + EH_MTIME, 8));
  r.crc16 = static_cast<uint16_t>(get_le(h + EH_CRC16, 2));
  if (r.level > 9) return false;
  if (r.has_bch() && !bch_code_by_id(r.code_id())) return false;
  return true;
}

int read_entry_header(FILE* f, EntryRecord& rec) {
  uint8_t h[ENTRY_HEADER_SIZE];
  if (read_bytes(f, h, 2) != 2) return -1;
  size_t path_len = static_cast<size_t>(get_le(h + EH_PATH_LENGTH, 2));
  if (path_len == 0) return 1;
  if (read_bytes(f, h + 2, ENTRY_HEADER_SIZE - 2) != ENTRY_HEADER_SIZE - 2) return -1;
  if (crc32(h, EH_CRC32) != get_le(h + EH_CRC32, 4)) return -1;

  EntryRecord r;
  if (!decode_entry_fields(h, r)) return -1;
  // path_len <= 65535 by the width of its field, so this allocation is bounded.
  r.path.resize(path_len);
  if (read_bytes(f, r.path.data(), path_len) != path_len) return -1;
  if (!stored_path_is_safe(r.path)) return -1;
  rec = std::move(r);
  return 0;
}

int read_entry_list(const char* path, uint8_t* version, uint32_t* entry_count, uint64_t* archive_size,
                    EntryList& list, uint64_t* end_marker_offset) {
  free_entry_list(list);
  bool not_regular = false;
  std::unique_ptr<FileInput> in = FileInput::open(path, &not_regular);
  if (!in) {
    report_open_failure(path, not_regular);
    return -1;
  }
  *archive_size = in->size();
  return read_entry_list(*in, path, version, entry_count, list, end_marker_offset);
}

int read_entry_list(const ArchiveInput& in, const char* path, uint8_t* version, uint32_t* entry_count,
                    EntryList& list, uint64_t* end_marker_offset) {
  free_entry_list(list);
  uint8_t ver = 0;
  uint32_t count = 0;
  int rc = read_input_header(in, &ver, &count);
  report_header(rc, path, ver);
  *version = ver;
  if (rc != 0) return -1;

  EntryList found;
  found.items.reserve(64);
  EntryIterator it(in, in.size(), WalkMode::STRICT);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      if (!step.marker_is_last) {
        report(MSG_TRAILING_BYTES, path);
        return -1;
      }
      *entry_count = count;
      *end_marker_offset = step.offset;
      list = std::move(found);
      return 0;
    }
    if (step.kind != StepKind::ENTRY) {
      report(MSG_LIST_CORRUPT_HEADER, path);
      return -1;
    }
    if (!step.blob_fits) {
      report(MSG_LIST_TRUNCATED, path);
      return -1;
    }
    found.items.push_back(
        {step.rec.path, step.offset, step.extent_end() - step.offset, step.rec.is_directory()});
  }
}

void free_entry_list(EntryList& list) {
  list.items.clear();
  list.items.shrink_to_fit();
}

}  // namespace ozarn
