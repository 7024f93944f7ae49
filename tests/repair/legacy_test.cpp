// Legacy "EKVT" archive readers: validation, record fields and messages.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/diag.h"
#include "platform/system.h"
#include "repair/legacy.h"
#include "support/rs_encoder.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// Runs open_legacy_archive on the bytes and returns its result and the
// error stream's text.
struct OpenResult {
  int rc;
  std::string err;
  EntryList list;
  // On success, size is the length of the whole archive and end the offset of its two-byte end
  // marker: 18 and 16 for an archive without entries.
  uint64_t size = 0, end = 0;
};

// Writes the bytes to a temporary file and runs the reader on it while error output goes to a
// memory stream. The streams are global state, so they are swapped just around the call, and the
// temporary file disappears when the function returns.
OpenResult open_bytes(const std::vector<uint8_t>& bytes) {
  TempDir dir;
  std::string path = dir / "a.ekvt";
  write_file(path, bytes);
  char* buf = nullptr;
  size_t len = 0;
  FILE* err = ozarn::os::open_memory_stream(&buf, &len);
  set_program_name("ozarn");
  set_streams(stdout, err);
  OpenResult r;
  uint8_t version = 0;
  uint32_t count = 0;
  r.rc = open_legacy_archive(path.c_str(), &version, &count, &r.size, r.list, &r.end);
  // Point the error stream back at stderr before the memory stream is closed, or later messages
  // would go to a closed stream.
  set_streams(stdout, stderr);
  ozarn::os::close_memory_stream(err, &buf, &len);
  // The buffer and its length are read only after the close has settled them. The text is copied
  // by length, then the buffer is freed here.
  r.err.assign(buf, len);
  std::free(buf);
  // Name the file generically so the expected texts do not depend on the temp dir.
  std::string named;
  // Each occurrence of the path becomes one 'A'; other characters are copied one at a time. Near
  // the end, compare() clips the range to what is left, so a short tail just fails to match.
  for (size_t at = 0; at < r.err.size();) {
    if (r.err.compare(at, path.size(), path) == 0) {
      named += 'A';
      at += path.size();
    } else {
      named += r.err[at++];
    }
  }
  r.err = named;
  return r;
}

// Builds a valid plain entry whose original and payload sizes both equal the blob length. Tests
// then change single fields, so a refusal can be traced to that change.
LegacyEntryPlan file_entry(const std::string& path, size_t blob_len) {
  LegacyEntryPlan e;
  e.path = path;
  e.blob.assign(blob_len, 0xab);
  e.original_size = e.payload_size = blob_len;
  return e;
}

}  // namespace

TEST(LegacyArchive, EmptyArchiveIsEighteenBytes) {
  auto bytes = legacy_archive({});
  ASSERT_EQ(bytes.size(), 18u);
  auto r = open_bytes(bytes);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.list.items.empty());
  EXPECT_EQ(r.end, 16u);
  EXPECT_EQ(r.size, 18u);
}

TEST(LegacyArchive, EntriesAreListed) {
  LegacyEntryPlan dir;
  dir.path = "d/";
  dir.flags = ENTRY_FLAG_DIRECTORY;
  auto bytes = legacy_archive({dir, file_entry("d/x", 5)});
  auto r = open_bytes(bytes);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.list.items.size(), 2u);
  EXPECT_EQ(r.list.items[0].path, "d/");
  EXPECT_TRUE(r.list.items[0].is_directory);
  EXPECT_EQ(r.list.items[0].header_offset, 16u);
  // 82 fixed header bytes plus the 2 path bytes of "d/", with no blob. Starting at 16, the next
  // record therefore begins at 100.
  EXPECT_EQ(r.list.items[0].total_size, 84u);
  EXPECT_EQ(r.list.items[1].header_offset, 100u);
  EXPECT_EQ(r.list.items[1].total_size, 82u + 3 + 5);
  EXPECT_EQ(r.end, bytes.size() - 2);
}

TEST(LegacyArchive, RecordFields) {
  LegacyEntryPlan e = file_entry("f", 3);
  e.level = 6;
  e.rs_level = 2;
  e.mode = 0755;
  e.mtime = -5;
  e.crc16 = 0x1234;
  // The original size (77), payload size (2) and blob length (3) all differ, so a reader that
  // mixes up two size fields is caught.
  e.original_size = 77;
  e.payload_size = 2;
  e.digest[0] = 0xde;
  auto bytes = legacy_archive({e});
  TempDir dir;
  write_file(dir / "a", bytes);
  File f = open_file((dir / "a").c_str(), "rb");
  uint8_t version = 0;
  uint32_t count = 0;
  ASSERT_EQ(read_legacy_archive_header(f.get(), &version, &count), 0);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(count, 1u);
  LegacyEntryRecord rec;
  ASSERT_EQ(read_legacy_entry_header(f.get(), rec), 0);
  EXPECT_EQ(rec.path, "f");
  EXPECT_EQ(rec.level, 6);
  EXPECT_EQ(rec.rs_level, 2);
  EXPECT_EQ(rec.original_size, 77u);
  EXPECT_EQ(rec.stored_size, 3u);
  EXPECT_EQ(rec.payload_size, 2u);
  EXPECT_EQ(rec.mode, 0755u);
  EXPECT_EQ(rec.mtime, -5);
  EXPECT_EQ(rec.crc16, 0x1234);
  EXPECT_EQ(rec.digest[0], 0xde);
  // Reading the header leaves the file at the first blob byte: 16 for the archive header, 82 fixed
  // bytes and 1 path byte.
  EXPECT_EQ(file_tell(f.get()), 16 + 82 + 1);
  EntryRecord cur = legacy_to_entry_record(rec);
  EXPECT_EQ(cur.stored_size, 3u);
  EXPECT_EQ(cur.code_id(), 0);
}

// Each case spoils one property of an otherwise accepted entry. The message is the same one a
// failed header CRC gives, so it does not tell which check refused the entry.
TEST(LegacyArchive, Rejections) {
  const std::string corrupt = "ozarn: A is truncated or has a corrupt entry header\n";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(LegacyEntryPlan&);
    std::string expected;
  };
  const Case cases[] = {
      {"rs level 5", [](LegacyEntryPlan& e) { e.rs_level = 5; }, corrupt},
      {"level 10", [](LegacyEntryPlan& e) { e.level = 10; }, corrupt},
      {"bch flag with id 0", [](LegacyEntryPlan& e) { e.flags = ENTRY_FLAG_BCH; }, corrupt},
      {"bch flag with id 83",
       [](LegacyEntryPlan& e) {
         e.flags = ENTRY_FLAG_BCH;
         e.code_id = 83;
       },
       corrupt},
      {"id without flag", [](LegacyEntryPlan& e) { e.code_id = 1; }, corrupt},
      {"path a/../b", [](LegacyEntryPlan& e) { e.path = "a/../b"; }, corrupt},
      {"path /a", [](LegacyEntryPlan& e) { e.path = "/a"; }, corrupt},
      {"path ..", [](LegacyEntryPlan& e) { e.path = ".."; }, corrupt},
      {"path ../a", [](LegacyEntryPlan& e) { e.path = "../a"; }, corrupt},
      {"path a/..", [](LegacyEntryPlan& e) { e.path = "a/.."; }, corrupt},
  };
  for (const auto& c : cases) {
    LegacyEntryPlan e = file_entry("ok", 4);
    c.change(e);
    auto r = open_bytes(legacy_archive({e}));
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_EQ(r.err, c.expected) << c.name;
  }
  // Accepted neighbours of the rejected paths.
  for (const char* p : {"a..b", "..a", "a/..b", "a/b.."}) {
    // Two dots are refused only when they form a whole path component; here they are part of a
    // longer name.
    auto r = open_bytes(legacy_archive({file_entry(p, 1)}));
    EXPECT_EQ(r.rc, 0) << p << r.err;
  }
  // A BCH code id the catalogue knows is accepted.
  LegacyEntryPlan e = file_entry("ok", 4);
  e.flags = ENTRY_FLAG_BCH;
  e.code_id = 1;
  EXPECT_EQ(open_bytes(legacy_archive({e})).rc, 0);
}

TEST(LegacyArchive, DamageMessages) {
  auto good = legacy_archive({file_entry("a", 10), file_entry("b", 10)});
  EXPECT_EQ(open_bytes(good).rc, 0);

  auto v2 = good;
  // Byte 4 holds the version, right after the four magic bytes.
  v2[4] = 2;
  EXPECT_EQ(open_bytes(v2).err, "ozarn: A is not an ek_vt archive (bad magic/version)\n");
  auto magic = good;
  magic[0] = 'O';
  EXPECT_EQ(open_bytes(magic).err, "ozarn: A is not an ek_vt archive (bad magic/version)\n");
  // 15 bytes is one short of the 16-byte archive header.
  EXPECT_EQ(open_bytes(std::vector<uint8_t>(good.begin(), good.begin() + 15)).err,
            "ozarn: A is not an ek_vt archive (bad magic/version)\n");

  auto flipped = good;
  flipped[16 + 40] ^= 1;  // inside the first header's digest: CRC-32 fails
  EXPECT_EQ(open_bytes(flipped).err, "ozarn: A is truncated or has a corrupt entry header\n");

  auto trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(open_bytes(trailing).err, "ozarn: A has trailing bytes after the end marker\n");

  // Cut inside the last blob: the blob cannot be skipped.
  auto cut = std::vector<uint8_t>(good.begin(), good.end() - 5);
  // The five bytes removed are the 2-byte marker and the last 3 bytes of the 10-byte blob.
  EXPECT_EQ(open_bytes(cut).err, "ozarn: A is truncated\n");
  // Cut right after the last blob: the end marker is missing.
  auto no_marker = std::vector<uint8_t>(good.begin(), good.end() - 2);
  // Both blobs are whole here, so the failure comes when the reader looks for the next header or
  // marker, hence the other message.
  EXPECT_EQ(open_bytes(no_marker).err, "ozarn: A is truncated or has a corrupt entry header\n");

  // A stored size far beyond the file is reported without any attempt to read it.
  LegacyEntryPlan huge = file_entry("h", 1);
  // Only the recorded size changes; the blob is still one byte. 2^62 still fits a signed 64-bit
  // file offset.
  huge.stored_size = uint64_t{1} << 62;
  EXPECT_EQ(open_bytes(legacy_archive({huge})).err, "ozarn: A is truncated\n");
}

TEST(LegacyArchive, CannotOpen) {
  set_program_name("ozarn");
  char* buf = nullptr;
  size_t len = 0;
  FILE* err = ozarn::os::open_memory_stream(&buf, &len);
  set_streams(stdout, err);
  EntryList list;
  // The null outputs are acceptable here because the open fails before there is anything to
  // report. The expected text ends in the system's wording for a missing file.
  EXPECT_EQ(open_legacy_archive("/nonexistent/x.ekvt", nullptr, nullptr, nullptr, list, nullptr), -1);
  set_streams(stdout, stderr);
  ozarn::os::close_memory_stream(err, &buf, &len);
  EXPECT_EQ(std::string(buf, len), "ozarn: cannot open /nonexistent/x.ekvt: No such file or directory\n");
  std::free(buf);
}

TEST(LegacyArchive, EveryTruncationIsRejected) {
  LegacyEntryPlan dir;
  dir.path = "d/";
  dir.flags = ENTRY_FLAG_DIRECTORY;
  auto bytes = legacy_archive({dir, file_entry("d/x", 9)});
  // Runs from an empty file up to one byte short of complete, which splits the end marker.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = open_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    EXPECT_EQ(r.rc, -1) << n;
    EXPECT_NE(r.err, "") << n;
  }
  // Every single-bit flip either still validates or is reported; none crashes.
  int rejected = 0;
  // The archive has 16 + 84 + 94 + 2 = 196 bytes, so this opens 1568 variants. A flip may land in
  // blob data, so no single flip is required to fail, but a refusal must come with a message.
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    auto flipped = bytes;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = open_bytes(flipped);
    if (r.rc != 0) {
      ++rejected;
      EXPECT_NE(r.err, "");
    }
  }
  EXPECT_GT(rejected, 82 * 8);  // at least every header bit
}
