// Archive container: byte layout, round trips, and every rule that makes a
// reader refuse a header or an archive, with the exact messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "format/checksum.h"
#include "format/container.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using ozarn_test::CaptureStreams;
using ozarn_test::TempDir;
using Bytes = std::vector<uint8_t>;

EntryRecord file_record(const std::string& path, uint64_t stored) {
  EntryRecord r;
  r.path = path;
  r.level = 6;
  r.flags = ENTRY_FLAG_BCH;
  // The id has to be in range because the flag above is set; FieldRules shows that 0 would be
  // refused with it.
  r.set_code_id(0x3a);
  r.original_size = 1000;
  r.stored_size = stored;
  // The guard keeps the unsigned subtraction from wrapping: 300 gives 290, while 5 gives 0.
  r.payload_size = stored > 10 ? stored - 10 : 0;
  // The 32 values all differ and the largest is 218, so a shifted or reversed digest would show.
  for (int i = 0; i < 32; ++i) r.digest[i] = static_cast<uint8_t>(i * 7 + 1);
  r.mode = 0644;
  // A negative time checks that the sign survives the trip.
  r.mtime = -12345;
  r.crc16 = 0xBEEF;
  return r;
}

EntryRecord dir_record(const std::string& path) {
  EntryRecord r;
  r.path = path;
  r.level = 6;
  r.flags = ENTRY_FLAG_DIRECTORY;
  r.mode = 0755;
  r.mtime = 1700000000;
  // The CRC-16 of no bytes, the start value left as it is.
  r.crc16 = 0xFFFF;
  return r;
}

// Everything a writer puts into a FILE*, as bytes.
template <class Fn>
Bytes written(Fn fn) {
  FILE* f = std::tmpfile();
  fn(f);
  std::fflush(f);
  // The size is the position after writing, so fn must leave the stream at the end of what it
  // wrote.
  Bytes b(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  if (!b.empty()) {
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
  }
  std::fclose(f);
  return b;
}

Bytes entry_bytes(const EntryRecord& r) {
  // A failed ASSERT returns from the lambda alone; written still hands back whatever reached the
  // file.
  return written([&](FILE* f) { ASSERT_EQ(write_entry_header(f, r), 0); });
}

// A whole archive: header, entries each with a blob of stored-size bytes, marker.
Bytes archive_bytes(const std::vector<EntryRecord>& recs, uint8_t version = ARCHIVE_VERSION) {
  return written([&](FILE* f) {
    ASSERT_EQ(write_archive_header(f, static_cast<uint32_t>(recs.size()), version), 0);
    for (const auto& r : recs) {
      ASSERT_EQ(write_entry_header(f, r), 0);
      // The seed is the path length, so a given record gets the same blob on each run.
      Bytes blob = ozarn_test::random_bytes(r.stored_size, static_cast<uint32_t>(r.path.size()));
      if (!blob.empty()) std::fwrite(blob.data(), 1, blob.size(), f);
    }
    // The end marker is two zero bytes, which a reader sees as an entry whose path length is 0.
    std::fputc(0, f);
    std::fputc(0, f);
  });
}

// read_entry_header over bytes held in memory.
int parse_entry(const Bytes& b, EntryRecord& rec) {
  FILE* f = std::tmpfile();
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  // Returns 0 for an entry, 1 for the end marker and -1 for bytes that are refused.
  int rc = read_entry_header(f, rec);
  std::fclose(f);
  return rc;
}

struct ListResult {
  int rc;
  std::string err;
  EntryList list;
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t size = 0, end = 0;
};

ListResult list_file(const std::string& path) {
  CaptureStreams cap;
  ListResult r;
  r.rc = read_entry_list(path.c_str(), &r.version, &r.count, &r.size, r.list, &r.end);
  // The text is fetched while the capture is still in place, and handed back with the result so
  // that callers can compare exact messages.
  r.err = cap.err();
  return r;
}

class Container : public ::testing::Test {
 protected:
  // The expected messages in these tests begin with this name.
  void SetUp() override { set_program_name("ozarn"); }
  TempDir dir;
  // Returns the full path, since the messages quote it. EveryTruncationPoint puts a new file under
  // the same name on each round.
  std::string put(const std::string& name, const Bytes& b) {
    ozarn_test::write_file(dir / name, b);
    return dir / name;
  }
};

TEST_F(Container, EntryHeaderByteLayout) {
  // The eight bytes of the stored size all differ, so a wrong byte order cannot pass.
  EntryRecord r = file_record("ab", 0x0102030405060708ull);
  Bytes b = entry_bytes(r);
  ASSERT_EQ(b.size(), 82u);
  // Path length 2 in two bytes, level, low byte of the code id, flags, high byte of the code id.
  const uint8_t expect_head[] = {2, 0, 6, 0x3a, 0x04, 0x00};
  EXPECT_EQ(0, std::memcmp(b.data(), expect_head, sizeof expect_head));
  EXPECT_EQ(b[6], 0xE8);  // original size 1000, little-endian
  EXPECT_EQ(b[7], 0x03);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[14 + i], 8 - i);  // stored size
  EXPECT_EQ(b[30], r.digest[0]);
  EXPECT_EQ(b[61], r.digest[31]);
  // 0644 is 0x01A4, low byte first; the mode takes bytes 62 to 65.
  EXPECT_EQ(b[62], 0xA4);  // 0644
  EXPECT_EQ(b[63], 0x01);
  EXPECT_EQ(b[66], 0xC7);  // -12345 = ...FFCFC7
  EXPECT_EQ(b[67], 0xCF);
  // The last of the eight time bytes, filled by sign extension.
  EXPECT_EQ(b[73], 0xFF);
  EXPECT_EQ(b[74], 0xEF);
  EXPECT_EQ(b[75], 0xBE);
  // The CRC covers the 76 bytes before it. The path comes after the header and is outside it, so a
  // changed path byte does not alter this value.
  uint32_t c = crc32(b.data(), 76);
  // The top byte is widened before the shift, because as an int it could be shifted into the sign
  // bit.
  EXPECT_EQ(b[76] | b[77] << 8 | b[78] << 16 | static_cast<uint32_t>(b[79]) << 24, c);
  EXPECT_EQ(b[80], 'a');
  EXPECT_EQ(b[81], 'b');

  Bytes h = written([](FILE* f) { write_archive_header(f, 0x01020304, 5); });
  const uint8_t expect_archive[16] = {'O', 'Z', 'R', 'N', 5, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(0, std::memcmp(h.data(), expect_archive, 16));
}

TEST_F(Container, RoundTripThroughSteppingAndList) {
  // The third path has 65535 characters, the most a two-byte length can hold; one more is refused
  // in PathLongerThanFieldWritesNothing.
  std::vector<EntryRecord> recs = {dir_record("photos/"), file_record("photos/a.jpg", 300),
                                   file_record(std::string(65535, 'x'), 5), file_record("empty", 0)};
  // Without the flag the code id is not range-checked, so the 0 set below is accepted.
  recs[3].flags = 0;
  recs[3].set_code_id(0);
  std::string path = put("a.ozarn", archive_bytes(recs));

  CaptureStreams cap;
  File f;
  uint32_t count = 0;
  uint64_t size = 0;
  ASSERT_EQ(open_archive(path.c_str(), f, &count, &size), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(size, ozarn_test::read_file(path).size());
  // Opening leaves the position just after the 16-byte header, ready for the first entry.
  EXPECT_EQ(file_tell(f.get()), 16);
  for (const auto& want : recs) {
    EntryRecord got;
    ASSERT_EQ(read_entry_header(f.get(), got), 0);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.code_id(), want.code_id());
    EXPECT_EQ(got.original_size, want.original_size);
    EXPECT_EQ(got.stored_size, want.stored_size);
    EXPECT_EQ(got.payload_size, want.payload_size);
    EXPECT_EQ(got.digest, want.digest);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.mtime, want.mtime);
    EXPECT_EQ(got.crc16, want.crc16);
    // Reading a header stops after the path, so the caller must skip the blob itself or the next
    // read would start inside it.
    ASSERT_EQ(file_skip(f.get(), static_cast<int64_t>(got.stored_size)), 0);
  }
  EntryRecord end;
  EXPECT_EQ(read_entry_header(f.get(), end), 1);
  EXPECT_EQ(cap.err(), "");

  ListResult l = list_file(path);
  ASSERT_EQ(l.rc, 0) << l.err;
  EXPECT_EQ(l.version, 5);
  EXPECT_EQ(l.size, size);
  // The end is the offset of the marker, not of the end of the file, hence two bytes less.
  EXPECT_EQ(l.end, size - 2);
  ASSERT_EQ(l.list.items.size(), 4u);
  uint64_t at = 16;
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& it = l.list.items[i];
    EXPECT_EQ(it.path, recs[i].path);
    EXPECT_EQ(it.header_offset, at);
    // Header, path and blob together: for photos/a.jpg that is 80 + 12 + 300 = 392, and the next
    // header starts right there.
    EXPECT_EQ(it.total_size, 80 + recs[i].path.size() + recs[i].stored_size);
    EXPECT_EQ(it.is_directory, i == 0);
    at += it.total_size;
  }
  EXPECT_EQ(at, l.end);
  free_entry_list(l.list);
  EXPECT_TRUE(l.list.items.empty());
}

TEST_F(Container, EmptyArchiveIsEighteenBytes) {
  Bytes b = archive_bytes({});
  ASSERT_EQ(b.size(), 18u);
  ListResult l = list_file(put("e.ozarn", b));
  EXPECT_EQ(l.rc, 0);
  EXPECT_TRUE(l.list.items.empty());
  EXPECT_EQ(l.end, 16u);
  EXPECT_EQ(l.err, "");
}

TEST_F(Container, PathLongerThanFieldWritesNothing) {
  // In two bytes 65536 would be cut to 0, which reads as the end marker, so the writer has to
  // refuse before it puts out a byte.
  EntryRecord r = file_record(std::string(65536, 'y'), 0);
  Bytes b = written([&](FILE* f) { EXPECT_EQ(write_entry_header(f, r), -1); });
  EXPECT_TRUE(b.empty());
}

// Any single bit flip in the 80 header bytes is caught by the CRC-32, except
// one that zeroes the path length, which then reads as the end marker.
TEST_F(Container, EveryHeaderBitFlipIsRejected) {
  // A one-character path makes the exception reachable: its length is 1, so flipping bit 0 clears
  // it and gives the marker result 1.
  Bytes good = entry_bytes(file_record("a", 0));
  EntryRecord rec;
  ASSERT_EQ(parse_entry(good, rec), 0);
  for (size_t bit = 0; bit < 80 * 8; ++bit) {
    Bytes b = good;
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    int want = (b[0] == 0 && b[1] == 0) ? 1 : -1;
    EXPECT_EQ(parse_entry(b, rec), want) << "bit " << bit;
  }
}

TEST_F(Container, FieldRules) {
  struct Case {
    const char* name;
    uint8_t level, low, flags, high;
    int want;
  } cases[] = {
      {"level 9", 9, 0x3a, ENTRY_FLAG_BCH, 0, 0},
      {"level 10", 10, 0x3a, ENTRY_FLAG_BCH, 0, -1},
      {"level 255", 255, 0, 0, 0, -1},
      {"id 1", 6, 1, ENTRY_FLAG_BCH, 0, 0},
      {"id 82", 6, 82, ENTRY_FLAG_BCH, 0, 0},
      {"id 0", 6, 0, ENTRY_FLAG_BCH, 0, -1},
      {"id 83", 6, 83, ENTRY_FLAG_BCH, 0, -1},
      {"high byte counts", 6, 0x3a, ENTRY_FLAG_BCH, 1, -1},
      {"id ignored without flag", 6, 0xff, 0, 0xff, 0},
      {"directory", 6, 0, ENTRY_FLAG_DIRECTORY, 0, 0},
      {"other flag bits unchecked", 6, 0x3a, 0xF9 | ENTRY_FLAG_BCH, 0, 0},
  };
  // The writer accepts these values and computes a matching CRC, so a refusal comes from the field
  // rule and not from the checksum. The low byte 0x3a is 58 and in range alone; with a high byte
  // of 1 it is refused, so both bytes are read.
  for (const auto& c : cases) {
    EntryRecord r = file_record("f", 0);
    r.level = c.level;
    r.code_id_low = c.low;
    r.flags = c.flags;
    r.code_id_high = c.high;
    EntryRecord got;
    EXPECT_EQ(parse_entry(entry_bytes(r), got), c.want) << c.name;
  }
}

TEST_F(Container, StoredPathRules) {
  // Paths with a NUL inside are built with an explicit length, since the plain constructor would
  // stop at the NUL.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"a/../b", false}, {"/a", false},    {"..", false},   {"../a", false},     {"a/..", false},
      {"/", false},      {"../", false},   {"a/../", false}, {std::string("..\0x", 4), false},
      {std::string("a\0", 2), false},      {"a..b", true},  {"..a", true},       {"a/..b", true},
      {"a/b..", true},   {".", true},      {"a/", true},    {"...", true},       {"a/.../b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_path_is_safe(c.path), c.ok) << c.path;
    EntryRecord got;
    // The predicate and the reader must agree. The writer does not check the path, so a bad one
    // gets as far as the reader.
    EXPECT_EQ(parse_entry(entry_bytes(file_record(c.path, 0)), got), c.ok ? 0 : -1) << c.path;
  }
}

TEST_F(Container, TruncatedHeaderOrPath) {
  Bytes full = entry_bytes(file_record("some/path", 0));
  EntryRecord got;
  // Length 0 is a failure too and not an end marker, which needs its two zero bytes. From 80 on
  // the header is whole and the path is what is cut.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes b(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_EQ(parse_entry(b, got), -1) << n;
  }
}

TEST_F(Container, ArchiveHeaderRejections) {
  // An archive without entries is enough, because these refusals are decided by the first 16
  // bytes.
  Bytes good = archive_bytes({});
  Bytes magic = good;
  magic[0] = 'X';
  Bytes v4 = good, v6 = good, v0 = good;
  v4[4] = 4;
  v6[4] = 6;
  v0[4] = 0;
  // One byte short of a full header.
  Bytes shorter(good.begin(), good.begin() + 15);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"magic", magic, "is not an ozarn archive (bad magic/version)\n"},
      {"short", shorter, "is not an ozarn archive (bad magic/version)\n"},
      {"empty", {}, "is not an ozarn archive (bad magic/version)\n"},
      {"v4", v4,
       "is an OZRN v4 archive, which predates the CRC16 migration (v5); re-create it with ozarn -c -- it cannot be "
       "read by this version\n"},
      {"v6", v6, "is an OZRN archive of unsupported version 6 (this version reads v5 only)\n"},
      {"v0", v0, "is an OZRN archive of unsupported version 0 (this version reads v5 only)\n"},
  };
  for (const auto& c : cases) {
    std::string path = put(c.name, c.bytes);
    std::string want = "ozarn: " + path + " " + c.message;
    {
      CaptureStreams cap;
      File f;
      uint32_t count;
      uint64_t size;
      // Code 3 means the file could be read but is not a usable archive, while UnopenableArchive
      // expects 2. Listing reports both as -1.
      EXPECT_EQ(open_archive(path.c_str(), f, &count, &size), 3) << c.name;
      EXPECT_EQ(cap.err(), want);
    }
    ListResult l = list_file(path);
    EXPECT_EQ(l.rc, -1) << c.name;
    EXPECT_EQ(l.err, want);
  }
  uint8_t version = 0;
  uint32_t count = 0;
  FILE* f = std::tmpfile();
  std::fwrite(v6.data(), 1, v6.size(), f);
  std::rewind(f);
  // The version is filled in even on this failure, which is how a message can name it.
  EXPECT_EQ(read_archive_header(f, &version, &count), -2);
  EXPECT_EQ(version, 6);
  std::fclose(f);
}

TEST_F(Container, UnopenableArchive) {
  std::string missing = dir / "missing.ozarn";
  // On Linux a directory can be opened for reading and fails at the first read, so it needs a
  // check of its own to get this message.
  for (const std::string& path : {missing, dir.path()}) {
    const char* why = path == missing ? "No such file or directory" : "Is a directory";
    std::string want = "ozarn: cannot open " + path + ": " + why + "\n";
    {
      CaptureStreams cap;
      File f;
      uint32_t count;
      uint64_t size;
      EXPECT_EQ(open_archive(path.c_str(), f, &count, &size), 2);
      EXPECT_EQ(cap.err(), want);
    }
    ListResult l = list_file(path);
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.err, want);
  }
}

TEST_F(Container, ListRejectsWhatSteppingIgnores) {
  Bytes good = archive_bytes({file_record("a", 20), dir_record("d/")});
  const std::string corrupt = " is truncated or has a corrupt entry header\n";
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes no_marker(good.begin(), good.end() - 2);
  // Leaves a lone zero byte, half of a path length.
  Bytes half_marker(good.begin(), good.end() - 1);
  Bytes double_marker = good;
  double_marker.push_back(0);
  double_marker.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"trailing", trailing, " has trailing bytes after the end marker\n"},
      {"double marker", double_marker, " has trailing bytes after the end marker\n"},
      {"no marker", no_marker, corrupt},
      {"half marker", half_marker, corrupt},
  };
  for (const auto& c : cases) {
    std::string path = put(c.name, c.bytes);
    ListResult l = list_file(path);
    EXPECT_EQ(l.rc, -1) << c.name;
    EXPECT_EQ(l.err, "ozarn: " + path + c.message) << c.name;
    // Both entries were well formed before the fault, yet a failed listing hands none of them
    // back.
    EXPECT_TRUE(l.list.items.empty());
  }
  // The stepping reader stops at the first end marker and does not look further.
  CaptureStreams cap;
  File f;
  uint32_t count;
  uint64_t size;
  // Reuses the file that the loop above stored under this name.
  ASSERT_EQ(open_archive((dir / "trailing").c_str(), f, &count, &size), 0);
  EntryRecord r;
  ASSERT_EQ(read_entry_header(f.get(), r), 0);
  // Skips the 20-byte blob of the first entry.
  ASSERT_EQ(file_skip(f.get(), 20), 0);
  ASSERT_EQ(read_entry_header(f.get(), r), 0);
  EXPECT_EQ(read_entry_header(f.get(), r), 1);
}

// Cutting the archive anywhere fails cleanly with the message of the piece
// that was cut: a blob gives "is truncated", anything else a corrupt header.
TEST_F(Container, EveryTruncationPoint) {
  Bytes good = archive_bytes({file_record("a", 20), file_record("bb", 3), dir_record("d/")});
  // A header with its path takes 81 bytes for "a" and 82 for "bb", so the blobs start at 97 and 97
  // + 20 + 82 = 199.
  const size_t blob1 = 16 + 81, blob2 = blob1 + 20 + 82;
  // The last cut tried removes the whole marker; half a marker is covered in
  // ListRejectsWhatSteppingIgnores.
  for (size_t n = 0; n + 1 <= good.size() - 1; ++n) {
    std::string path = put("cut", Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    ListResult l = list_file(path);
    ASSERT_EQ(l.rc, -1) << n;
    std::string tail;
    if (n < 16)
      tail = " is not an ozarn archive (bad magic/version)\n";
    else if ((n >= blob1 && n < blob1 + 20) || (n >= blob2 && n < blob2 + 3))
      tail = " is truncated\n";
    else
      tail = " is truncated or has a corrupt entry header\n";
    EXPECT_EQ(l.err, "ozarn: " + path + tail) << n;
  }
}

// Sizes from a crafted header are compared with the file before any seek:
// a blob claimed far past the end (up to 2^64 - 1) is a truncation.
TEST_F(Container, HugeStoredSizeIsTruncation) {
  // After the header come 20 blob bytes and 2 marker bytes, so 23 is the smallest claim that
  // overruns the file. The largest would wrap if added to the blob's offset, 97, giving 96. The
  // last one plus the 81 bytes of header and path wraps to exactly 0.
  for (uint64_t stored : {uint64_t{23}, uint64_t{1} << 40, ~uint64_t{0}, ~uint64_t{0} - 80}) {
    EntryRecord r = file_record("a", 20);
    Bytes b = archive_bytes({r});
    // The header is written afresh so that its CRC matches the false size; patching the field
    // alone would be refused as a corrupt header.
    Bytes h = entry_bytes([&] {
      EntryRecord x = r;
      x.stored_size = stored;
      return x;
    }());
    // The path is unchanged, so the new header has the same 81 bytes and covers the old one
    // exactly.
    std::copy(h.begin(), h.end(), b.begin() + 16);
    std::string path = put("huge", b);
    ListResult l = list_file(path);
    EXPECT_EQ(l.rc, -1) << stored;
    EXPECT_EQ(l.err, "ozarn: " + path + " is truncated\n") << stored;
  }
}

}  // namespace
