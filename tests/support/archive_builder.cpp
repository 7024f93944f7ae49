/*
 * Writes complete archive files for tests, using the library's own payload encoder, BCH encoder
 * and header writer. Each entry is first turned into a record and a blob, then its header and blob
 * are written back to back, and an end marker closes the archive. The caller gets each record with
 * its two file offsets. Failures are thrown as std::runtime_error.
 */
#include "support/archive_builder.h"

#include <stdexcept>

#include "bch/encode.h"
#include "common/file.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"

namespace ozarn_test {

namespace {

// Record and blob of one entry, encoded as the archive writer does.
void encode(const TestEntry& e, ozarn::EntryRecord& rec, std::vector<uint8_t>& blob) {
  // A raw entry bypasses encoding and is not checked for consistency, so its header may contradict
  // its blob.
  if (e.raw) {
    rec = *e.raw;
    blob = e.raw_blob;
    return;
  }
  rec = ozarn::EntryRecord{};
  rec.path = e.path;
  rec.mode = e.mode;
  rec.mtime = e.mtime;
  blob.clear();
  // The trailing slash alone makes an entry a directory: its data and t are ignored and its blob
  // stays empty.
  if (!e.path.empty() && e.path.back() == '/') {
    rec.flags = ozarn::ENTRY_FLAG_DIRECTORY;
    rec.level = static_cast<uint8_t>(e.level);
    rec.crc16 = 0xFFFF;
    ozarn::sha256(nullptr, 0, rec.digest.data());
    return;
  }
  ozarn::EncodeOptions opt;
  opt.t = e.t;
  opt.pinned = e.pinned;
  ozarn::EntryPayload p;
  if (ozarn::encode_entry_payload(e.data.data(), e.data.size(), e.level, opt, p) != 0)
    throw std::runtime_error("encode_entry_payload failed");
  // The level the encoder reports is recorded, not the one requested.
  rec.level = static_cast<uint8_t>(p.level_used);
  rec.original_size = e.data.size();
  rec.payload_size = p.payload.size();
  rec.digest = p.digest;
  rec.crc16 = p.crc16;
  if (p.code) {
    rec.flags = ozarn::ENTRY_FLAG_BCH;
    rec.set_code_id(p.code->id);
    blob.resize(ozarn::bch_protected_size(p.payload.size(), *p.code));
    if (ozarn::bch_encode_blob(p.payload.data(), p.payload.size(), *p.code, blob.data()) != blob.size())
      throw std::runtime_error("bch_encode_blob failed");
  } else {
    // payload_size was read above, before this move empties the payload.
    blob = std::move(p.payload);
  }
  rec.stored_size = blob.size();
}

}  // namespace

std::vector<BuiltEntry> build_archive(const std::string& path, const std::vector<TestEntry>& entries) {
  ozarn::File f = ozarn::open_file(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  if (ozarn::write_archive_header(f.get(), static_cast<uint32_t>(entries.size()), ozarn::ARCHIVE_VERSION) != 0)
    throw std::runtime_error("write_archive_header failed");
  std::vector<BuiltEntry> out;
  for (const auto& e : entries) {
    BuiltEntry b;
    std::vector<uint8_t> blob;
    encode(e, b.rec, blob);
    // The two offsets differ by the header's length, path included: 88 bytes for "in/c.txt", 80
    // fixed plus 8 of path.
    b.header_offset = static_cast<uint64_t>(ozarn::file_tell(f.get()));
    if (ozarn::write_entry_header(f.get(), b.rec) != 0) throw std::runtime_error("write_entry_header failed");
    b.blob_offset = static_cast<uint64_t>(ozarn::file_tell(f.get()));
    if (!blob.empty() && std::fwrite(blob.data(), 1, blob.size(), f.get()) != blob.size())
      throw std::runtime_error("blob write failed");
    out.push_back(std::move(b));
  }
  // A header starts with its two-byte path length, so a zero length in that place reads as the
  // end.
  static const uint8_t end_marker[2] = {0, 0};
  // Buffered bytes may fail to reach the file until it is closed, so the close result counts too.
  if (std::fwrite(end_marker, 1, 2, f.get()) != 2 || ozarn::close_file(f) != 0)
    throw std::runtime_error("archive write failed");
  return out;
}

TestEntry file_entry(const std::string& path, const std::vector<uint8_t>& data, uint32_t mode, int t, int level) {
  TestEntry e;
  e.path = path;
  e.data = data;
  e.mode = mode;
  e.t = t;
  e.level = level;
  return e;
}

// The path must end in '/', or encode() treats the entry as an empty file.
TestEntry dir_entry(const std::string& path, uint32_t mode) {
  TestEntry e;
  e.path = path;
  e.mode = mode;
  return e;
}

const ozarn::BchCode* code_with(int m, int t) {
  for (uint32_t id = 1; id <= ozarn::BCH_CODE_COUNT; ++id) {
    const ozarn::BchCode* c = ozarn::bch_code_by_id(id);
    if (c && c->m == m && c->t == t) return c;
  }
  throw std::runtime_error("no such code");
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace ozarn_test
