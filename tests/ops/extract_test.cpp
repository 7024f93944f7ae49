// Extraction and testing: round trips, damage inside and beyond the codes'
// reach, truncation at every region, bad archive headers, selection,
// overwrite handling and where files may be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/diag.h"
#include "format/checksum.h"
#include "format/container.h"
#include "ops/extract.h"
#include "pipeline/entry_encode.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

using ozarn_test::bytes_of;
using ozarn_test::dir_entry;
using ozarn_test::file_entry;
using ozarn_test::read_file;
using ozarn_test::TempDir;

// What one call produced: its return value and both streams as captured while it ran, so a test
// can compare whole outputs and not only the status.
struct Run {
  int status;
  std::string out, err;
};

// Extracts in-process. The literal true asks for writing, where run_test passes false. An empty
// dest is handed over as a null pointer, meaning no destination was named. The default mode is
// force, so a test that meets an existing file doesn't stop at a question.
Run run_extract(const std::string& archive, const std::string& dest, ozarn::OverwriteMode mode = ozarn::OverwriteMode::force,
                const std::vector<std::string>& sel = {}, const ozarn::DateFilter* filter = nullptr) {
  // Messages begin with the program name, and the expected strings spell it out as "ozarn: ".
  // Setting it on each call keeps a test independent of which tests ran before it.
  ozarn::set_program_name("ozarn");
  // The capture has to exist before the call below and still be alive when the return statement
  // reads both streams.
  ozarn_test::CaptureStreams cap;
  int st = ozarn::extract_or_test(archive.c_str(), dest.empty() ? nullptr : dest.c_str(), mode, true, sel, filter);
  return {st, cap.out(), cap.err()};
}

// Checks the archive without writing: null destination and false for extraction. Most tests run
// this first and then compare run_extract against the same status and lines.
Run run_test(const std::string& archive, const std::vector<std::string>& sel = {},
             const ozarn::DateFilter* filter = nullptr) {
  ozarn::set_program_name("ozarn");
  ozarn_test::CaptureStreams cap;
  int st = ozarn::extract_or_test(archive.c_str(), nullptr, ozarn::OverwriteMode::ask, false, sel, filter);
  return {st, cap.out(), cap.err()};
}

uint32_t mode_of(const std::string& path) {
  struct stat st;
  // lstat reports on a symbolic link itself and not on its target. The failure value has bits
  // above 07777, so it can't equal any real mode and a missing file fails the comparison.
  if (lstat(path.c_str(), &st) != 0) return 0xffffffff;
  return st.st_mode & 07777;
}

// Repeatable, compressible text from a seeded generator: the same n and seed give the same bytes.
// Whole words are appended until n is reached, which can overshoot by up to 7 bytes ("epsilon "
// has 8), and the resize cuts the rest. With n = 0 the result is empty.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out;
  uint32_t x = seed;
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\n"};
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat after short periods, so the word is picked
    // from the high bits.
    const char* w = words[(x >> 20) % 6];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

// Bit 0 is the top bit of the byte at byte_offset, and positions past 7 run on into the following
// bytes: position 9 gives byte 1, mask 0x40. Flipping the same position twice restores it, so
// callers need distinct positions to get the number of errors they count on. There is no bounds
// check; the caller keeps the position inside the buffer.
void flip_bit(std::vector<uint8_t>& bytes, uint64_t byte_offset, uint64_t bit_position) {
  bytes[byte_offset + bit_position / 8] ^= static_cast<uint8_t>(0x80u >> (bit_position % 8));
}

// Bit positions j of the codewords of a blob: codeword i starts at
// i * (k + p) bytes; its N = 8 * c_i + m * t positions cover data then parity.
struct CodewordSpan {
  uint64_t offset;  // within the blob
  uint64_t bits;    // used positions
};
// Rebuilds the codeword layout from the entry's record alone. For 1000 bytes with k = 117 and 80
// parity bits it yields nine spans: eight with 8 * 117 + 80 = 1016 positions and a last one with
// 64 data bytes and 592 positions.
std::vector<CodewordSpan> codewords_of(const ozarn::EntryRecord& rec) {
  const ozarn::BchCode* code = ozarn::bch_code_by_id(rec.code_id());
  uint64_t k = ozarn::bch_data_bytes(*code), p = ozarn::bch_parity_bytes(*code);
  std::vector<CodewordSpan> out;
  uint64_t off = 0;
  // The out.empty() test gives an empty payload one codeword, made of parity alone. It holds for
  // the first pass only, when done is 0, so the subtraction below can't wrap around.
  for (uint64_t done = 0; done < rec.payload_size || out.empty(); done += k) {
    uint64_t c = std::min(k, rec.payload_size - done);
    out.push_back({off, 8 * c + code->parity_bits});
    // A short codeword moves the offset by less than k + p, but only the last one can be short, so
    // every start recorded above is still a multiple of k + p.
    off += c + p;
  }
  return out;
}

TEST(Extract, RoundTripRestoresBytesAndPermissions) {
  SKIP_ON_WINDOWS("Unix permission bits");
  TempDir dir;
  // Each entry covers a different shape: no data, compressible text, incompressible data, no
  // parity, a recorded mode of 0, a set-user-ID bit, and a path whose parent directories have no
  // entries of their own.
  std::vector<ozarn_test::TestEntry> entries = {
      dir_entry("top/", 0750),
      file_entry("top/empty", {}, 0600),
      file_entry("top/text.txt", text_bytes(300000, 1), 0644),
      file_entry("top/random.bin", ozarn_test::random_bytes(700000, 2), 0755),  // stored, two codewords
      file_entry("top/plain", bytes_of("no parity\n"), 0640, 0),
      file_entry("top/mode-zero", bytes_of("x"), 0),
      file_entry("top/suid", bytes_of("#!/bin/sh\n"), 04755),
      file_entry("deep/er/still/f.txt", bytes_of("parents made on the way\n"), 0444),  // no directory entries
  };
  ozarn_test::build_archive(dir / "a.ozarn", entries);

  auto t = run_test(dir / "a.ozarn");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.out,
            "  top/ (dir)\n  top/empty OK\n  top/text.txt OK\n  top/random.bin OK\n  top/plain OK\n"
            "  top/mode-zero OK\n  top/suid OK\n  deep/er/still/f.txt OK\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // testing wrote nothing

  // The directory "out" doesn't exist yet, so extraction has to create the destination as well as
  // the directories below it.
  auto x = run_extract(dir / "a.ozarn", dir / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, t.out);
  for (const auto& e : entries) {
    std::string p = dir / ("out/" + e.path);
    // Directory entries are recognised by the trailing slash. Only their existence is checked
    // here; TimesAndModesComeBack compares their modes and times.
    if (e.path.back() == '/') {
      EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
      continue;
    }
    EXPECT_EQ(read_file(p), e.data) << p;
    // A recorded mode of 0 is expected to come out as 0644 and not as a file without permissions.
    // The mask in mode_of keeps the set-user-ID bit, so 04755 must come back whole.
    EXPECT_EQ(mode_of(p), e.mode ? e.mode : 0644u) << p;
  }
}

TEST(Extract, BitErrorsWithinTheCodeAreCorrected) {
  TempDir dir;
  // 1000 bytes under the m = 10, t = 8 code: nine codewords of 117 data bytes.
  const ozarn::BchCode* small = ozarn_test::code_with(10, 8);
  auto e1 = file_entry("a.bin", ozarn_test::random_bytes(1000, 3), 0644, 8, 0);
  // Pinning the small code splits a short file into many codewords, so correction is exercised at
  // each codeword boundary and in the shortened last codeword.
  e1.pinned = small;
  auto e2 = file_entry("b.txt", text_bytes(50000, 4), 0644, 8, 6);  // an lzip payload
  auto e3 = file_entry("c.txt", bytes_of("untouched\n"));
  auto built = ozarn_test::build_archive(dir / "a.ozarn", {e1, e2, e3});
  auto bytes = read_file(dir / "a.ozarn");
  // t errors in every codeword of a.bin, spread over data and parity,
  // including each codeword's first and last position; one in b.txt.
  for (const auto& cw : codewords_of(built[0].rec)) {
    // Multiplying before dividing makes the last position exact. With 1016 positions the flips
    // fall on 0, 145, 290 and so on up to 1015; with 592 they end at 591, where dividing first
    // would stop at 588. The eight positions are distinct, so each codeword carries exactly t
    // errors.
    for (int i = 0; i < 8; ++i) flip_bit(bytes, built[0].blob_offset + cw.offset, i * (cw.bits - 1) / 7);
  }
  // Position 12345 is bit 1 of byte 1543 of the compressed blob. It has to be corrected before
  // decompression for b.txt to come back unchanged.
  flip_bit(bytes, built[1].blob_offset, 12345);
  ozarn_test::write_file(dir / "bad.ozarn", bytes);

  auto t = run_test(dir / "bad.ozarn");
  // Corrected damage counts as success: status 0, nothing on the error stream, and only a remark
  // on the entry's own line.
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.out,
            "  a.bin OK (BCH corrected bit errors)\n  b.txt OK (BCH corrected bit errors)\n  c.txt OK\n");
  auto x = run_extract(dir / "bad.ozarn", dir / "out");
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(read_file(dir / "out/a.bin"), e1.data);
  EXPECT_EQ(read_file(dir / "out/b.txt"), e2.data);
}

TEST(Extract, DamageBeyondTheCodeIsReportedAndTheRestStillExtracts) {
  TempDir dir;
  auto good1 = file_entry("1.txt", text_bytes(20000, 5));
  auto bad = file_entry("2.bin", ozarn_test::random_bytes(3000, 6), 0644, 8, 0);
  bad.pinned = ozarn_test::code_with(10, 8);
  auto plain = file_entry("3.txt", bytes_of("no parity here\n"), 0644, 0);
  auto good2 = file_entry("4.txt", bytes_of("last\n"));
  // Damaged entries sit between good ones, so 4.txt shows that reading goes on past two failures
  // in a row.
  auto built = ozarn_test::build_archive(dir / "a.ozarn", {good1, bad, plain, good2});
  auto bytes = read_file(dir / "a.ozarn");
  // 20 errors in the third codeword of 2.bin; one bit of 3.txt (no parity).
  auto cws = codewords_of(built[1].rec);
  // The positions run from 3 to 706 in steps of 37, all inside the 1016 positions of a full
  // codeword. Twenty errors are far more than the eight this code can correct, and one bad
  // codeword is enough to lose the entry.
  for (int i = 0; i < 20; ++i) flip_bit(bytes, built[1].blob_offset + cws[2].offset, 3 + 37 * i);
  flip_bit(bytes, built[2].blob_offset, 9);
  ozarn_test::write_file(dir / "bad.ozarn", bytes);

  // Testing and extraction must agree on status, output and error lines. The files under "out" are
  // checked after the loop because only the second pass writes them.
  for (bool extract : {false, true}) {
    SCOPED_TRACE(extract ? "-d" : "-t");
    auto r = extract ? run_extract(dir / "bad.ozarn", dir / "out") : run_test(dir / "bad.ozarn");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "  1.txt OK\n  4.txt OK\n");
    // Whatever the candidates did, the entry ends with the corrupt line; the
    // unprotected entry names both CRC-16 values.
    char expect3[128];
    uint8_t flipped[15];
    std::memcpy(flipped, "no parity here\n", 15);
    // The same flip as position 9 above: byte 1, mask 0x40. The entry is stored uncompressed, so
    // the computed CRC in the message is that of the file's bytes with this one bit changed.
    flipped[1] ^= 0x40;
    std::snprintf(expect3, sizeof expect3,
                  "ozarn: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\nozarn: 3.txt: corrupt or "
                  "unrecoverable data\n",
                  built[2].rec.crc16, ozarn::crc16(flipped, 15));
    // A substring search, because 2.bin may print further lines before its final one. Joining both
    // expectations still requires the lines of 3.txt to follow directly after it.
    EXPECT_NE(r.err.find(std::string("ozarn: 2.bin: corrupt or unrecoverable data\n") + expect3), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_file(dir / "out/1.txt"), good1.data);
  EXPECT_EQ(read_file(dir / "out/4.txt"), good2.data);
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out/2.bin"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out/3.txt"));
}

TEST(Extract, LargeEntriesAreDecodedInPieces) {
  SKIP_ON_WINDOWS("Unix permission bits");
  // Entries above 4 MiB of data or blob are decoded straight from the
  // archive into the staged file: corrected, rejected with the same lines,
  // skipped by -n after their check, and never leave a partial file behind.
  TempDir dir;
  // 5 MiB + 3 is above the 4 MiB limit and no multiple of a round buffer size, so the last piece
  // is a short one. For the text only the decoded data is large; for the random files the blob is
  // too.
  const size_t big = (5u << 20) + 3;
  auto text = file_entry("text", text_bytes(big, 7));                               // small lzip blob
  auto noise = file_entry("noise", ozarn_test::random_bytes(big, 8), 0640, 8, 0);    // stored, 11 codewords
  auto plain = file_entry("plain", ozarn_test::random_bytes(big, 9), 0644, 0, 0);    // no parity
  auto lost = file_entry("lost", ozarn_test::random_bytes(big, 10), 0644, 8, 0);
  auto built = ozarn_test::build_archive(dir / "a.ozarn", {text, noise, plain, lost});
  auto bytes = read_file(dir / "a.ozarn");
  // Eight errors per codeword again, this time from position 5 to position bits - 6 instead of at
  // the very ends.
  for (const auto& cw : codewords_of(built[1].rec))
    for (int i = 0; i < 8; ++i) flip_bit(bytes, built[1].blob_offset + cw.offset, 5 + i * (cw.bits - 11) / 7);
  // Bit 3 of byte 4000000. The same flip is made below in a copy of the data to work out the CRC
  // that the message should report.
  flip_bit(bytes, built[2].blob_offset, 8 * 4000000 + 3);
  // Nine neighbouring bits in the fifth codeword, one more than t = 8: the smallest damage that
  // exceeds the code's guaranteed reach.
  for (int i = 0; i < 9; ++i) flip_bit(bytes, built[3].blob_offset + codewords_of(built[3].rec)[4].offset, 100 + i);
  ozarn_test::write_file(dir / "bad.ozarn", bytes);
  std::vector<uint8_t> damaged_plain = plain.data;
  flip_bit(damaged_plain, 4000000, 3);
  char plain_line[128];
  std::snprintf(plain_line, sizeof plain_line, "ozarn: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                built[2].rec.crc16, ozarn::crc16(damaged_plain.data(), damaged_plain.size()));
  // Both runs below must give exactly these lines. An entry without parity also reports its CRC
  // values, while the protected one gets the final line alone.
  const std::string err = std::string(plain_line) +
                          "ozarn: plain: corrupt or unrecoverable data\nozarn: lost: corrupt or unrecoverable data\n";

  auto t = run_test(dir / "bad.ozarn");
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.out, "  text OK\n  noise OK (BCH corrected bit errors)\n");
  EXPECT_EQ(t.err, err);

  // An existing "text" makes no_clobber skip that entry, while the others are still decoded and
  // written. The status of 3 comes from the two damaged entries, as a skip alone leaves it at 0.
  ozarn_test::make_dir(dir / "out");
  ozarn_test::write_file(dir / "out/text", bytes_of("kept\n"));
  auto x = run_extract(dir / "bad.ozarn", dir / "out", ozarn::OverwriteMode::no_clobber);
  EXPECT_EQ(x.status, 3);
  EXPECT_EQ(x.out, "  text skipped\n  noise OK (BCH corrected bit errors)\n");
  EXPECT_EQ(x.err, "ozarn: " + dir / "out/text" + " exists, skipping (--no-clobber)\n" + err);
  EXPECT_EQ(read_file(dir / "out/text"), bytes_of("kept\n"));
  EXPECT_EQ(read_file(dir / "out/noise"), noise.data);
  EXPECT_EQ(mode_of(dir / "out/noise"), 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 2);  // nothing else, no temp

  // The undamaged archive is extracted over the results of the previous run. The default force
  // mode has to replace both "text" and "noise".
  x = run_extract(dir / "a.ozarn", dir / "out");
  EXPECT_EQ(x.status, 0) << x.err;
  for (const auto* e : {&text, &noise, &plain, &lost}) EXPECT_EQ(read_file(dir / ("out/" + e->path)), e->data);
}

// Builds each possible shorter version of a small archive and works out from the recorded offsets
// what must be printed. The full length is left out, being the one that is valid.
TEST(Extract, TruncationAtEveryByte) {
  TempDir dir;
  auto built = ozarn_test::build_archive(
      dir / "a.ozarn", {dir_entry("d/"), file_entry("d/one", bytes_of("first file\n")),
                        file_entry("d/two", text_bytes(5000, 7))});
  // Indexed in step with built, so the order must follow the entries given above.
  const char* lines[] = {"  d/ (dir)\n", "  d/one OK\n", "  d/two OK\n"};
  auto bytes = read_file(dir / "a.ozarn");
  const std::string cut_path = dir / "cut.ozarn";
  for (uint64_t cut = 0; cut < bytes.size(); ++cut) {
    ozarn_test::write_file(cut_path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    auto r = run_test(cut_path);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(r.status, 3);
    // Entries wholly before the cut are still tested; the message names the
    // region the cut fell in.
    std::string expect_out, expect_err = "ozarn: truncated or corrupt entry header\n";  // header, path, end marker
    // Too short for the archive header, the file can't be recognised at all. No entry ends this
    // early, so the expected output stays empty.
    if (cut < ozarn::ARCHIVE_HEADER_SIZE) expect_err = "ozarn: " + cut_path + " is not an ozarn archive (bad magic/version)\n";
    for (size_t i = 0; i < built.size(); ++i) {
      // One past the entry's last stored byte. A cut exactly here leaves the entry whole, so its
      // line is expected and the complaint is about the header that should come next.
      uint64_t end = built[i].blob_offset + built[i].rec.stored_size;
      if (end <= cut) expect_out += lines[i];
      // Header and path are complete but the data is not. A cut at blob_offset itself already
      // belongs here, while one byte less still falls in the header or path. An entry with no
      // stored bytes has an empty range and never selects this message.
      if (cut >= built[i].blob_offset && cut < end)
        expect_err = "ozarn: entry " + built[i].rec.path + " claims more data than the file holds\n";
    }
    EXPECT_EQ(r.out, expect_out);
    EXPECT_EQ(r.err, expect_err);
  }
}

// One flipped bit can turn a path length into 0, which reads as the end
// marker; so can a plain end marker with bytes after it.  Testing and
// extraction must not then report success on what came before it.
TEST(Extract, EndMarkerBeforeTheEndOfTheFile) {
  TempDir dir;
  auto built = ozarn_test::build_archive(
      dir / "a.ozarn", {file_entry("one", bytes_of("first\n")), file_entry("abcdefgh", bytes_of("second\n")),
                        file_entry("three", bytes_of("third\n"))});
  auto bytes = read_file(dir / "a.ozarn");
  auto flipped = bytes;
  // The name has eight characters because 8 has a single bit set, so flipping that one bit gives a
  // path length of 0. The assertion also checks that header_offset points at the length.
  ASSERT_EQ(flipped[built[1].header_offset], 8);  // the path length of "abcdefgh"
  flipped[built[1].header_offset] ^= 8;
  auto extra = bytes;
  extra.push_back(0);
  // Both archives use the same file name, so one message fits both. The second extraction meets
  // the files of the first and relies on the default force mode.
  for (const auto& damaged : {flipped, extra}) {
    ozarn_test::write_file(dir / "d.ozarn", damaged);
    const std::string msg = "ozarn: " + (dir / "d.ozarn") + " has trailing bytes after the end marker\n";
    auto t = run_test(dir / "d.ozarn");
    EXPECT_EQ(t.status, 3);
    EXPECT_EQ(t.err, msg);
    auto d = run_extract(dir / "d.ozarn", dir / "out");
    EXPECT_EQ(d.status, 3);
    EXPECT_EQ(d.err, msg);
    // With the flipped length, reading ends after "one" and the other entries are not seen. With
    // the extra byte all three are good, and the status is still 3.
    EXPECT_EQ(t.out, damaged == extra ? "  one OK\n  abcdefgh OK\n  three OK\n" : "  one OK\n");
  }
}

TEST(Extract, BadArchiveHeaders) {
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {file_entry("f", bytes_of("x"))});
  auto bytes = read_file(dir / "a.ozarn");
  struct Case {
    int at;
    uint8_t value;
    std::string err;
  } cases[] = {
      {0, 'X', " is not an ozarn archive (bad magic/version)\n"},
      {4, 4,
       " is an OZRN v4 archive, which predates the CRC16 migration (v5); re-create it with ozarn -c -- it cannot be "
       "read by this version\n"},
      {4, 6, " is an OZRN archive of unsupported version 6 (this version reads v5 only)\n"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so that each archive has one wrong byte. Offset 0 lies in the magic
    // and offset 4 is the version; version 4 has a message of its own, and 6 gets the general one.
    auto b = bytes;
    b[c.at] = c.value;
    ozarn_test::write_file(dir / "h.ozarn", b);
    for (bool extract : {false, true}) {
      auto r = extract ? run_extract(dir / "h.ozarn", dir / "out") : run_test(dir / "h.ozarn");
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "ozarn: " + (dir / "h.ozarn") + c.err);
    }
  }
  // The header is checked before anything is created, so a refused archive doesn't even leave an
  // empty destination.
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out"));
  auto r = run_test(dir / "missing.ozarn");
  // A file that can't be opened gives 2, where bad contents give 3.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot open " + (dir / "missing.ozarn") + ": No such file or directory\n");
}

TEST(Extract, SelectorsDateFiltersAndNoMatchLines) {
  TempDir dir;
  auto old = file_entry("photos/a.jpg", bytes_of("jpeg"));
  old.mtime = 1704067200;  // 2024-01-01 00:00:00 UTC
  ozarn_test::build_archive(dir / "a.ozarn",
                            {dir_entry("photos/"), old, file_entry("photos2/b.jpg", bytes_of("b")),
                             file_entry("notes.txt", bytes_of("n"))});
  // A selector matches whole path components: "photos" takes the directory and what lies below it,
  // but not "photos2/b.jpg". The shorter "photo" further down matches nothing for the same reason.
  auto r = run_extract(dir / "a.ozarn", dir / "out", ozarn::OverwriteMode::force, {"photos"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  photos/ (dir)\n  photos/a.jpg OK\n");
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out/photos2"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out/notes.txt"));

  r = run_test(dir / "a.ozarn", {"photos/a.jpg"});
  EXPECT_EQ(r.out, "  photos/a.jpg OK\n");

  // Both bounds come from the same date text and are told apart by the flag. Only a.jpg was given
  // a time on that day, so the directory that holds it is not listed.
  ozarn::DateFilter day;
  ASSERT_EQ(ozarn::parse_date("2024-01-01", false, &day.start), 0);
  ASSERT_EQ(ozarn::parse_date("2024-01-01", true, &day.end), 0);
  r = run_test(dir / "a.ozarn", {}, &day);
  EXPECT_EQ(r.out, "  photos/a.jpg OK\n");

  ozarn::DateFilter y;
  // No entry dates from 2001, so this filter rejects everything. The cases below check that the
  // line names the restrictions in use: selectors, dates or both.
  y.year = 2001;
  struct Case {
    std::vector<std::string> sel;
    const ozarn::DateFilter* f;
    const char* out;
  } cases[] = {
      {{"photo"}, nullptr, "no entries match the given selector(s)\n"},
      {{"photos"}, &y, "no entries match the given selector(s) and date filter(s)\n"},
      {{}, &y, "no entries match the given date filter(s)\n"},
  };
  for (const auto& c : cases) {
    r = run_test(dir / "a.ozarn", c.sel, c.f);
    // Matching nothing is not an error: the status stays 0 and the notice goes to standard output.
    // Extraction prints the same notice and creates no destination.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    r = run_extract(dir / "a.ozarn", dir / "out2", ozarn::OverwriteMode::force, c.sel, c.f);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out2"));

  // An archive without entries is valid. With no selector or filter given there is nothing to
  // report as unmatched, so both streams stay empty.
  ozarn_test::build_archive(dir / "empty.ozarn", {});
  r = run_test(dir / "empty.ozarn");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Extract, ExistingFilesAndTheOverwriteModes) {
  SKIP_ON_WINDOWS("Unix permission bits");
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {file_entry("f.txt", bytes_of("new\n"), 0600)});
  ozarn_test::make_dir(dir / "out");
  ozarn_test::write_file(dir / "out/f.txt", std::string("old\n"));
  auto r = run_extract(dir / "a.ozarn", dir / "out", ozarn::OverwriteMode::no_clobber);
  // Skipping an existing file is a success. The line on standard output says what happened to the
  // entry, and the reason goes to the error stream.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  f.txt skipped\n");
  EXPECT_EQ(r.err, "ozarn: " + (dir / "out/f.txt") + " exists, skipping (--no-clobber)\n");
  EXPECT_EQ(read_file(dir / "out/f.txt"), bytes_of("old\n"));
  r = run_extract(dir / "a.ozarn", dir / "out", ozarn::OverwriteMode::force);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  f.txt OK\n");
  EXPECT_EQ(read_file(dir / "out/f.txt"), bytes_of("new\n"));
  // The replaced file takes the mode from the archive, not that of the old file.
  EXPECT_EQ(mode_of(dir / "out/f.txt"), 0600u);
}

TEST(Extract, SymlinksInTheDestinationAreReplacedNotFollowed) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn",
                            {file_entry("dangling", bytes_of("one\n")), file_entry("existing", bytes_of("two\n"))});
  ozarn_test::make_dir(dir / "out");
  ozarn_test::write_file(dir / "victim", std::string("keep me\n"));
  // Two ways a followed link would do harm: opening the dangling one for writing would create
  // "created-outside", and opening the other would overwrite "victim".
  ASSERT_EQ(symlink((dir / "created-outside").c_str(), (dir / "out/dangling").c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out/existing").c_str()), 0);
  auto r = run_extract(dir / "a.ozarn", dir / "out", ozarn::OverwriteMode::force);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(ozarn_test::file_exists(dir / "created-outside"));
  EXPECT_EQ(read_file(dir / "victim"), bytes_of("keep me\n"));
  // symlink_status doesn't follow links, so this holds only if the link itself has given way to a
  // real file. A plain status call would also accept a link to a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out/dangling")));
  EXPECT_EQ(read_file(dir / "out/dangling"), bytes_of("one\n"));
  EXPECT_EQ(read_file(dir / "out/existing"), bytes_of("two\n"));
}

TEST(Extract, UnwritableDestination) {
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {dir_entry("d/"), file_entry("d/f", bytes_of("f"))});
  ozarn_test::write_file(dir / "plain", std::string("a file, not a directory"));
  // A regular file in the middle of the path makes creation fail with "Not a directory" whoever
  // runs the test; missing write permission would not stop root.
  std::string dest = dir / "plain/out";
  auto r = run_extract(dir / "a.ozarn", dest);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "  d/ (dir)\n");
  // Three lines for two entries: the directory fails once for itself, and then the file fails
  // first on making its parent and again on being written.
  EXPECT_EQ(r.err, "ozarn: cannot create directory " + dest + "/d/: Not a directory\n" +
                       "ozarn: cannot create " + dest + "/d: Not a directory\n" + "ozarn: cannot write " + dest +
                       "/d/f: Not a directory\n");
}

TEST(Extract, CraftedEntriesAreRejected) {
  SKIP_ON_WINDOWS("a program of the host run through sh");
  TempDir dir;
  // Decodes to more than the header's original size: the decoder stops at
  // the limit instead of inflating 64 MiB.
  auto zeros = ozarn_test::run_program("sh", {"-c", "head -c 67108864 /dev/zero | lzip -0 -c"});
  ASSERT_EQ(zeros.status, 0);
  std::vector<uint8_t> bomb(zeros.out.begin(), zeros.out.end());
  ozarn_test::TestEntry e;
  // raw and raw_blob supply the header fields and the stored bytes directly, which allows a header
  // that contradicts its data.
  e.raw = ozarn::EntryRecord{};
  e.raw->path = "bomb";
  e.raw->level = 9;
  e.raw->original_size = 1000;
  e.raw->payload_size = e.raw->stored_size = bomb.size();
  // The CRC covers the stored bytes, here the compressed ones. It is correct so that the entry
  // gets past that check and fails in the decoder.
  e.raw->crc16 = ozarn::crc16(bomb.data(), bomb.size());
  e.raw_blob = bomb;
  // The data is right but the recorded size is one byte more.
  ozarn_test::TestEntry m;
  m.raw = ozarn::EntryRecord{};
  m.raw->path = "short";
  auto data = bytes_of("ten bytes!");
  // 11 recorded against 10 present. CRC and digest both match the data, which leaves the size as
  // the only thing that can be wrong, and it has its own message.
  m.raw->original_size = data.size() + 1;
  m.raw->payload_size = m.raw->stored_size = data.size();
  m.raw->crc16 = ozarn::crc16(data.data(), data.size());
  ozarn::sha256(data.data(), data.size(), m.raw->digest.data());
  m.raw_blob = data;
  ozarn_test::build_archive(dir / "a.ozarn", {e, m, file_entry("ok", bytes_of("fine"))});
  auto r = run_test(dir / "a.ozarn");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "  ok OK\n");
  EXPECT_EQ(r.err, "ozarn: bomb: corrupt or unrecoverable data\nozarn: short: size mismatch after decode\n");
}


// The same paths through the program itself, on archives made by -c.
class ExtractCli : public ::testing::Test {
 protected:
  // Fills a source tree and packs it with the program itself, so each test of this fixture starts
  // with an intact a.ozarn in dir. The program runs inside dir, which makes the archived paths
  // begin with "src/".
  void SetUp() override {
    ozarn_test::make_dir(dir / "src");
    ozarn_test::make_dir(dir / "src/sub");
    ozarn_test::make_dir(dir / "src/private");
    // Real text from the system headers next to made-up files.
    for (const char* h : {"/usr/include/lzlib.h", "/usr/include/stdio.h", "/usr/include/errno.h"}) {
      // A header that isn't installed is left out. The tests therefore loop over the map and don't
      // expect a fixed list of files.
      if (ozarn_test::file_exists(h)) files["src/" + std::filesystem::path(h).filename().string()] = read_file(h);
    }
    files["src/sub/random.bin"] = ozarn_test::random_bytes(200000, 21);
    files["src/sub/empty"] = {};
    files["src/private/notes.txt"] = text_bytes(40000, 22);
    files["src/run.sh"] = bytes_of("#!/bin/sh\necho hi\n");
    // Contents first, permissions after: a file already set to 0444 could not be opened for
    // writing by an ordinary user.
    for (const auto& [path, data] : files) ozarn_test::write_file(dir / path, data);
    modes = {{"src/run.sh", 0755}, {"src/private/notes.txt", 0600}, {"src/sub/empty", 0444}};
    for (const auto& [path, mode] : modes) ASSERT_EQ(chmod((dir / path).c_str(), mode), 0);
    ASSERT_EQ(chmod((dir / "src/private").c_str(), 0700), 0);
    auto r = ozarn_test::run_ozarn({"-c", "src", "a.ozarn"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint32_t expected_mode(const std::string& path) const {
    auto it = modes.find(path);
    return it == modes.end() ? 0644 : it->second;
  }

  TempDir dir;
  // Expected contents by path relative to dir, which is also the path inside the archive.
  std::map<std::string, std::vector<uint8_t>> files;
  // Holds only the files whose mode SetUp sets; expected_mode takes 0644 for the rest.
  std::map<std::string, uint32_t> modes;
};

TEST_F(ExtractCli, RoundTripOfARealTree) {
  SKIP_ON_WINDOWS("Unix permission bits");
  // Programs started below inherit the mask, so the permissions of what they create don't vary
  // with the caller's setting.
  umask(022);
  auto t = ozarn_test::run_ozarn({"-t", "a.ozarn"}, dir.path());
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  // Each line is searched for on its own, because the order of the entries and the set of system
  // headers are not fixed.
  for (const auto& [path, data] : files) EXPECT_NE(t.out.find("  " + path + " OK\n"), std::string::npos) << path;
  EXPECT_NE(t.out.find("  src/private/ (dir)\n"), std::string::npos);

  auto x = ozarn_test::run_ozarn({"-d", "a.ozarn", "out"}, dir.path());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, t.out);
  for (const auto& [path, data] : files) {
    EXPECT_EQ(read_file(dir / ("out/" + path)), data) << path;
    EXPECT_EQ(mode_of(dir / ("out/" + path)), expected_mode(path)) << path;
  }
  // Without a destination, into the current directory.
  ozarn_test::make_dir(dir / "here");
  x = ozarn_test::run_ozarn({"-d", "../a.ozarn"}, dir / "here");
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(read_file(dir / "here/src/run.sh"), files["src/run.sh"]);
}

TEST_F(ExtractCli, TheOverwriteQuestion) {
  ASSERT_EQ(ozarn_test::run_ozarn({"-d", "a.ozarn", "out", "src/run.sh"}, dir.path()).status, 0);
  ozarn_test::write_file(dir / "out/src/run.sh", std::string("changed\n"));
  const std::string question = "ozarn: out/src/run.sh exists. Overwrite? [y/N] ";
  struct Case {
    const char* answer;
    // An empty answer is the end of input and "\n" is just the Enter key; both fall back to the
    // capital N of the prompt. Only a yes replaces the file.
    bool replaced;
  } cases[] = {{"n\n", false}, {"", false}, {"\n", false}, {"yes\n", true}};
  for (const auto& c : cases) {
    // Restores the old contents in each round, so that "changed" in the file afterwards proves
    // this round left it alone.
    ozarn_test::write_file(dir / "out/src/run.sh", std::string("changed\n"));
    auto r = ozarn_test::run_ozarn({"-d", "a.ozarn", "out", "src/run.sh"}, dir.path(), c.answer);
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, question);
    EXPECT_EQ(r.out, c.replaced ? "  src/run.sh OK\n" : "  src/run.sh skipped\n");
    EXPECT_EQ(read_file(dir / "out/src/run.sh"), c.replaced ? files["src/run.sh"] : bytes_of("changed\n"));
  }
  // The last case left the file in place, so there is still something to ask about; -y has to
  // answer it without printing the question.
  auto r = ozarn_test::run_ozarn({"-d", "-y", "a.ozarn", "out", "src/run.sh"}, dir.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "  src/run.sh OK\n");
}

TEST_F(ExtractCli, DamageToAnArchiveMadeByCreate) {
  ozarn::EntryList list;
  uint8_t version;
  uint32_t count;
  uint64_t size, end;
  ASSERT_EQ(ozarn::read_entry_list((dir / "a.ozarn").c_str(), &version, &count, &size, list, &end), 0);
  auto bytes = read_file(dir / "a.ozarn");
  // Finds an entry's blob in the list. total_size counts header, path and blob together, so taking
  // off the first two gives the stored size. An unknown path records a failure and returns 0; that
  // literal is typed because both returns of the lambda must have the same type.
  auto blob_of = [&](const std::string& path, uint64_t* stored) {
    for (const auto& it : list.items)
      if (it.path == path) {
        *stored = it.total_size - ozarn::ENTRY_HEADER_SIZE - it.path.size();
        return it.header_offset + ozarn::ENTRY_HEADER_SIZE + it.path.size();
      }
    ADD_FAILURE() << path;
    return uint64_t{0};
  };
  // Four bits in the notes (one codeword at t = 8: first, last and two
  // between), a whole run of bytes inverted in the random file.
  uint64_t notes_size = 0, random_size = 0;
  uint64_t notes = blob_of("src/private/notes.txt", &notes_size), random = blob_of("src/sub/random.bin", &random_size);
  ASSERT_GT(notes_size, 100u);
  for (uint64_t bit : {uint64_t{0}, uint64_t{999}, notes_size * 4, notes_size * 8 - 9}) flip_bit(bytes, notes, bit);
  // 320 wrong bits in one run, starting 100 bytes into the blob, which is too much to correct.
  for (int i = 0; i < 40; ++i) bytes[random + 100 + i] ^= 0xFF;
  ozarn_test::write_file(dir / "bad.ozarn", bytes);

  auto t = ozarn_test::run_ozarn({"-t", "bad.ozarn"}, dir.path());
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.out.find("  src/private/notes.txt OK (BCH corrected bit errors)\n"), std::string::npos) << t.out;
  // A lost entry is named on the error stream only; standard output lists just the entries that
  // came through.
  EXPECT_EQ(t.out.find("src/sub/random.bin"), std::string::npos);
  EXPECT_NE(t.err.find("ozarn: src/sub/random.bin: corrupt or unrecoverable data\n"), std::string::npos) << t.err;

  auto x = ozarn_test::run_ozarn({"-d", "bad.ozarn", "out"}, dir.path());
  EXPECT_EQ(x.status, 3);
  EXPECT_EQ(x.out, t.out);
  for (const auto& [path, data] : files) {
    if (path == "src/sub/random.bin")
      EXPECT_FALSE(ozarn_test::file_exists(dir / ("out/" + path)));
    else
      EXPECT_EQ(read_file(dir / ("out/" + path)), data) << path;
  }
}

}  // namespace

namespace {

using ozarn_test::run_ozarn;
using ozarn_test::temp_files;

// A signal while the program asks whether to replace a file: the new data
// waits in a temporary file beside the target, which goes with the program.
TEST_F(ExtractCli, SignalAtTheOverwriteQuestionLeavesTheOldFile) {
  SKIP_ON_WINDOWS("console events for a process group, which headless wine does not deliver");
  ozarn_test::make_dir(dir / "out/src");
#ifdef _WIN32
  const std::vector<int> signals = {SIGTERM};  // Ctrl-Break, sent to the program's process group
#else
  // The Windows C runtime has no SIGHUP, so the longer list is kept to this branch.
  const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
#endif
  for (int sig : signals) {
    ozarn_test::write_file(dir / "out/src/run.sh", std::string("changed\n"));
    ozarn_test::Running p({"-d", "a.ozarn", "out", "src/run.sh"}, dir.path());
    // Seeing the question proves that the program has reached the wait for an answer. A signal
    // sent earlier could arrive before the temporary file exists, and the test would show nothing.
    ASSERT_TRUE(p.wait_for_err("Overwrite? [y/N] ")) << sig;
    // Exactly one temporary file must be there before the signal; otherwise finding none
    // afterwards would not prove any cleaning up.
    EXPECT_EQ(temp_files(dir / "out/src").size(), 1u) << sig;
    p.signal(sig);
    auto r = p.finish();
    EXPECT_EQ(r.status, ozarn_test::interrupted_status(sig));
    EXPECT_EQ(read_file(dir / "out/src/run.sh"), bytes_of("changed\n")) << sig;
    EXPECT_TRUE(temp_files(dir / "out/src").empty()) << sig;
  }
}

// A full disk (a file-size limit here) while an existing file is replaced:
// the old file stays, nothing half-written is left.
TEST_F(ExtractCli, FailedWriteLeavesTheOldFile) {
  SKIP_ON_WINDOWS("a file-size limit set through sh and ulimit");
  ozarn_test::make_dir(dir / "out/src/sub");
  ozarn_test::write_file(dir / "out/src/sub/random.bin", std::string("old\n"));
  // The random file has 200000 bytes, above 100 blocks whether the shell counts 512 or 1024 bytes
  // to a block. "$0" is the argument after the script, here the program's path, and exec makes the
  // reported status the program's own.
  auto r = ozarn_test::run_program(
      "sh", {"-c", "ulimit -f 100; exec \"$0\" -d -y a.ozarn out src/sub/random.bin", ozarn_test::ozarn_binary()},
      dir.path());
  // Crossing the limit also raises SIGXFSZ, which by default ends the process. Status 2 and the
  // message below require that the write returns an error instead.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot write out/src/sub/random.bin: File too large\n");
  EXPECT_EQ(read_file(dir / "out/src/sub/random.bin"), bytes_of("old\n"));
  EXPECT_TRUE(temp_files(dir / "out/src/sub").empty());
}

TEST(Extract, LinksOnTheWayAreNeverFollowed) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {dir_entry("src/"), file_entry("src/a", bytes_of("a")),
                                              file_entry("src/deep/b", bytes_of("b")), file_entry("ok", bytes_of("c"))});
  ozarn_test::make_dir(dir / "dest");
  ozarn_test::make_dir(dir / "outside");
  // The link stands in for a directory on the way to the files. Unlike a link at the final name,
  // which force replaces, this one makes every entry below it fail. Its relative target is
  // resolved from "dest", so it leads to "outside".
  ASSERT_EQ(symlink("../outside", (dir / "dest/src").c_str()), 0);
  auto r = run_extract(dir / "a.ozarn", dir / "dest");
  EXPECT_EQ(r.status, 2);
  const std::string link = dir / "dest/src";
  // Each entry gets its own line, and all of them name the link, even for src/deep/b where it is
  // two levels up. The unrelated "ok" is still written.
  EXPECT_EQ(r.err, "ozarn: src/: not extracted, " + link + " is a symbolic link\n" +
                       "ozarn: src/a: not extracted, " + link + " is a symbolic link\n" +
                       "ozarn: src/deep/b: not extracted, " + link + " is a symbolic link\n");
  EXPECT_EQ(r.out, "  src/ (dir)\n  ok OK\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  EXPECT_EQ(read_file(dir / "dest/ok"), bytes_of("c"));
}

TEST(Extract, TimesAndModesComeBack) {
  SKIP_ON_WINDOWS("Unix permission bits");
  TempDir dir;
  // A directory without write permission that holds a file. An ordinary user can create ro/f only
  // if 0555 is applied afterwards, and creating it also changes the directory's time, so mode and
  // time both have to be set once the contents are in place.
  auto ro = dir_entry("ro/", 0555);
  ro.mtime = 1200000000;
  auto inner = file_entry("ro/f", bytes_of("f"), 0640);
  inner.mtime = 1300000000;
  auto old = dir_entry("old/", 0700);
  old.mtime = 1400000000;
  ozarn_test::build_archive(dir / "a.ozarn", {old, ro, inner, file_entry("old/g", bytes_of("g"))});
  ozarn_test::make_dir(dir / "out/old");
  // Differs from the 0700 in the archive, so the check at the end can tell which of the two modes
  // was kept.
  ASSERT_EQ(chmod((dir / "out/old").c_str(), 0751), 0);
  auto r = run_extract(dir / "a.ozarn", dir / "out");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((dir / "out/ro/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1300000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((dir / "out/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(stat((dir / "out/old/g").c_str(), &st), 0);
  // The time file_entry gives an entry when the test sets none.
  EXPECT_EQ(st.st_mtime, 1700000000);
  // A directory that was there before keeps its own mode and time.
  ASSERT_EQ(stat((dir / "out/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_NE(st.st_mtime, 1400000000);
}

TEST(Extract, TargetsThatAreNoRegularFile) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {file_entry("p", bytes_of("p")), file_entry("d", bytes_of("d"))});
  // Force covers regular files and links only: a directory or a FIFO at the target's name is an
  // error. Each has its own message, and the second entry is still tried after the first has
  // failed.
  ozarn_test::make_dir(dir / "out/d");
  ASSERT_EQ(mkfifo((dir / "out/p").c_str(), 0600), 0);
  auto r = run_extract(dir / "a.ozarn", dir / "out");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: " + dir / "out/p" + " exists and is not a regular file; not overwritten\n" +
                       "ozarn: cannot write " + dir / "out/d" + ": Is a directory\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "out/p").c_str(), &st), 0);
  // The FIFO must still be there, neither replaced nor opened for writing, which would wait for a
  // reader.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Every mode that reads an archive refuses a FIFO at once instead of
// waiting for a writer.
TEST(ArchiveArgument, NoRegularFileIsRefusedAtOnce) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "a.ozarn").c_str(), 0600), 0);
  // "f" exists so that -a has a valid file to add and can only complain about the archive.
  ozarn_test::write_file(dir / "f", std::string("x"));
  const std::vector<std::vector<std::string>> commands = {
      {"-l", "a.ozarn"}, {"-i", "a.ozarn"}, {"-tr", "a.ozarn"}, {"-t", "a.ozarn"},
      {"-d", "a.ozarn", "out"}, {"-a", "a.ozarn", "f"}, {"-r", "a.ozarn", "out"}};
  // Opening a FIFO for reading waits until a writer appears, so a mode that doesn't check first
  // would hang here. The option in c[0] names the failing mode.
  for (const auto& c : commands) {
    auto r = run_ozarn(c, dir.path());
    EXPECT_EQ(r.status, 2) << c[0];
    EXPECT_EQ(r.err, "ozarn: a.ozarn is not a regular file\n") << c[0];
  }
}

}  // namespace
