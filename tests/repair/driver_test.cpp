// -r as a user runs it: archives made by -c and legacy fixtures, damaged
// on purpose, repaired into an output directory; exact report lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
// GCC 12 sees uninitialised std::function members inside <regex> in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "bch/catalogue.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "common/place.h"
#include "repair/repair.h"
#include "repair/rs.h"
#include "repair_fixtures.h"
#include "support/rs_encoder.h"
#include "support/support.h"

using namespace ozarn_test;
using namespace repair_test;

namespace {

// Location and coding of one entry as read from an undamaged archive image. entries_of fills it,
// entry_named picks one by path, and damage_codeword uses blob_offset and code_id to aim bit flips
// at a chosen codeword. The offsets stay valid for copies of the same image, so a test parses once
// and then damages copies.
struct StoredEntry {
  std::string path;
  uint64_t blob_offset = 0, stored_size = 0, payload_size = 0;
  uint16_t code_id = 0;
  uint8_t flags = 0;
};

// Reads a little-endian number of up to 8 bytes, starting with the highest byte so that each shift
// makes room for the next lower one: bytes 34 12 give 0x12, then 0x1234. Nothing checks the range,
// so off + width must lie within the vector.
uint64_t le(const std::vector<uint8_t>& a, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | a[off + static_cast<size_t>(i)];
  return v;
}

// Walks a current archive image and returns where each entry's blob lies.
std::vector<StoredEntry> entries_of(const std::vector<uint8_t>& a) {
  std::vector<StoredEntry> out;
  // Entries start after the 16-byte archive header.
  size_t pos = 16;
  // Only the two length bytes are checked against the end; the rest of the entry header is read
  // unchecked. Callers therefore pass images that are still intact and apply damage afterwards.
  while (pos + 2 <= a.size()) {
    uint64_t plen = le(a, pos, 2);
    // A path length of zero ends the entry list.
    if (plen == 0) break;
    StoredEntry e;
    e.flags = a[pos + 4];
    // The code id is split around the flags byte: low byte at offset 3, high byte at offset 5.
    // Bytes 0x0b and 0x00 give id 11.
    e.code_id = static_cast<uint16_t>(a[pos + 3] | (a[pos + 5] << 8));
    e.stored_size = le(a, pos + 14, 8);
    e.payload_size = le(a, pos + 22, 8);
    e.path.assign(a.begin() + static_cast<long>(pos + 80), a.begin() + static_cast<long>(pos + 80 + plen));
    // The blob follows the 80-byte fixed header and the path, with no padding between them.
    e.blob_offset = pos + 80 + plen;
    out.push_back(e);
    // The step uses the stored size, parity included, not the payload size; with the latter the
    // walk would land inside the blob of a protected entry.
    pos = e.blob_offset + e.stored_size;
  }
  return out;
}

// Matches on the end of the path, so tests need not spell out the leading directories; the first
// match wins. The result refers into es, which must outlive it. A missing entry throws, which
// fails the test instead of letting it run on a made-up entry.
const StoredEntry& entry_named(const std::vector<StoredEntry>& es, const std::string& suffix) {
  for (const auto& e : es)
    if (e.path.size() >= suffix.size() && e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return e;
  throw std::runtime_error("no entry " + suffix);
}

// Flips `count` spread bits of codeword i of an entry (data bits of a full
// codeword from position lo on), and the bit at position `also` when set.
void damage_codeword(std::vector<uint8_t>& a, const StoredEntry& e, uint64_t i, int count, uint64_t seed,
                     uint64_t lo = 0, int64_t also = -1) {
  const ozarn::BchCode& code = *ozarn::bch_code_by_id(e.code_id);
  uint64_t k = ozarn::bch_data_bytes(code);
  uint64_t cw = ozarn::bch_codeword_size(k, code);
  const uint64_t len = std::min(k, e.payload_size - std::min(e.payload_size, i * k));  // a last codeword is shorter
  std::mt19937_64 rng(seed);
  for (uint64_t b : distinct_positions(count, lo, 8 * len, rng)) flip(a, b, e.blob_offset + i * cw);
  if (also >= 0) flip(a, static_cast<uint64_t>(also), e.blob_offset + i * cw);
}

// Times vary between runs, so only their form is checked: digits, a point, three decimals and an
// s.
const std::string TIME = "[0-9]+\\.[0-9]{3}s";

// Builds the pattern for one report line. The level and the number of corrected bits are exact,
// while times and candidate counts are left open. Path and suffix go in as regex text: a dot in a
// path matches any character, and brackets in a suffix must come escaped.
std::string recovered_re(const std::string& path, int level, int corrected, const std::string& suffix = "") {
  return path + ": RECOVERED at L" + std::to_string(level) + " in " + TIME + " \\(L0 " + TIME + ", L1 " + TIME +
         ", L2 " + TIME + ", L3 " + TIME + "\\) cands [0-9]+ crc-rejects [0-9]+ sha-rejects [0-9]+ bch-corrected " +
         std::to_string(corrected) + suffix + "\n";
}

// Pattern for the closing line; rec is the total over the four levels, and the caller keeps it
// equal to their sum. The doubled backslashes leave one in the buffer, which makes the brackets
// literal.
std::string summary_re(int rec, int l0, int l1, int l2, int l3, int failed, int dirs) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "deep repair: %d recovered \\(L0 %d, L1 %d, L2 %d, L3 %d\\), %d failed, %d directories, ",
                rec, l0, l1, l2, l3, failed, dirs);
  return buf + TIME + " total\n";
}

// regex_match has to consume the whole text, so an extra, missing or reordered report line fails
// the test too.
bool matches(const std::string& text, const std::string& re) { return std::regex_match(text, std::regex(re)); }

// A small tree: a random (stored) file of five m = 10 codewords and a text file.
struct Fixture {
  TempDir dir;
  std::string archive;
  std::vector<uint8_t> bin, txt;

  // Packs the tree in the constructor, so each test starts with a finished archive. Failure throws
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  // With pin the code is fixed to id 11, which keeps codeword counts and error limits predictable;
  // extra options follow it.
  explicit Fixture(const std::vector<std::string>& extra = {}, bool pin = true) {
    make_dir(dir / "in");
    // 4 * 117 + 30 = 498 bytes: codewords 0 to 3 are full and codeword 4 holds the last 30 bytes.
    // Tests that call damage_codeword on this file stay within 0 to 3.
    bin = random_bytes(117 * 4 + 30, 21);
    std::string text;
    for (int i = 0; i < 60; ++i) text += "text line " + std::to_string(i) + "\n";
    txt.assign(text.begin(), text.end());
    write_file(dir / "in/f.bin", bin);
    write_file(dir / "in/g.txt", txt);
    archive = dir / "a.ozarn";
    std::vector<std::string> args = {"-c"};
    if (pin) args.push_back("poly=11");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("in");
    args.push_back("a.ozarn");
    // Running inside the temporary directory keeps the stored paths relative, as in/f.bin.
    auto r = run_ozarn(args, dir.path());
    if (r.status != 0) throw std::runtime_error("create failed: " + r.err);
  }
  std::vector<uint8_t> bytes() const { return read_file(archive); }
  // Writes the image beside the original archive, which stays untouched, and repairs it into out.
  // That directory is not emptied first, so a test that calls this repeatedly must remove it when
  // old output would mislead.
  RunResult repair(const std::vector<uint8_t>& image, std::vector<std::string> opts = {}) {
    write_file(dir / "damaged.ozarn", image);
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("damaged.ozarn");
    args.push_back("out");
    return run_ozarn(args, dir.path());
  }
};

}  // namespace

TEST(RepairDriver, UndamagedArchiveIsRecoveredAtL0) {
  Fixture fx;
  auto image = fx.bytes();
  auto es = entries_of(image);
  auto r = fx.repair(image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bin_path = entry_named(es, "f.bin").path, txt_path = entry_named(es, "g.txt").path;
  int dirs = 0;
  // Directories get no report line of their own; they are counted only in the summary.
  for (const auto& e : es) dirs += (e.flags & 0x02) ? 1 : 0;
  EXPECT_TRUE(matches(r.out, recovered_re(bin_path, 0, 0) + recovered_re(txt_path, 0, 0) +
                                 summary_re(2, 2, 0, 0, 0, 0, dirs)))
      << r.out;
  EXPECT_EQ(read_file(fx.dir / ("out/" + bin_path)), fx.bin);
  EXPECT_EQ(read_file(fx.dir / ("out/" + txt_path)), fx.txt);
}

TEST(RepairDriver, DamageBeyondStandardDecoding) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, int>> damage;  // codeword, flipped bits
    bool low_bit;                                  // one more error among the first positions (a Chase-2 anchor)
    std::vector<std::string> opts;
    std::string line;  // expected report line for f.bin (regex, path prefixed)
    int status;
  };
  const std::string failed = ": FAILED \\(stage ";
  const std::string tail = "\\) after " + TIME + ", cands [0-9]+ crc-rejects [0-9]+ sha-rejects [0-9]+\n";
  const Case cases[] = {
      {"t+1 at L1", {{1, 9}}, false, {}, recovered_re("", 1, 9), 0},
      {"t+2 at L2", {{3, 9}}, true, {}, recovered_re("", 2, 10), 0},
      {"t+2 with L1 only", {{3, 9}}, true, {"--level", "1"}, failed + "(crc|nocand)" + tail, 3},
      {"two codewords at L3", {{0, 9}, {3, 9}}, false, {}, recovered_re("", 3, 18), 0},
      {"level 0", {{2, 9}}, false, {"--level", "0"}, failed + "nocand" + tail, 3},
      {"tiny budget", {{2, 12}}, false, {"--time-budget", "0.000001"}, failed + "budget" + tail, 3},
  };
  Fixture fx;
  const auto image = fx.bytes();
  const auto es = entries_of(image);
  const StoredEntry& bin = entry_named(es, "f.bin");
  ASSERT_EQ(bin.code_id, 11);
  for (const auto& c : cases) {
    auto damaged = image;
    uint64_t seed = 100;
    for (auto [cw, bits] : c.damage)
      damage_codeword(damaged, bin, cw, bits, seed++, c.low_bit ? 128 : 0, c.low_bit ? 5 : -1);
    auto r = fx.repair(damaged, c.opts);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    std::string first = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_TRUE(matches(first, bin.path + c.line)) << c.name << "\n" << r.out;
    const std::string target = fx.dir / ("out/" + bin.path);
    if (c.status == 0)
      EXPECT_EQ(read_file(target), fx.bin) << c.name;
    else
      EXPECT_FALSE(file_exists(target)) << c.name;
    std::filesystem::remove_all(fx.dir / "out");
  }
}

TEST(RepairDriver, LargeEntriesAreStreamedUntilTheSearchesAreNeeded) {
  // Above 4 MiB an entry is first decoded in pieces into its target; the
  // report lines are those of a recovery at L0, and damage beyond the code
  // still reaches the searches.
  TempDir dir;
  const std::vector<uint8_t> big = random_bytes((5u << 20) + 7, 33);
  write_file(dir / "big.bin", big);
  ASSERT_EQ(run_ozarn({"-c", "-0", "big.bin", "a.ozarn"}, dir.path()).status, 0);
  const auto image = read_file(dir / "a.ozarn");
  const StoredEntry e = entries_of(image).at(0);
  ASSERT_EQ(e.code_id, 80);
  const std::string level = "  L[0-3]: " + TIME + " trials [0-9]+ split [0-9]+ codewords [0-9]+\n";
  struct Case {
    const char* name;
    int bits;       // flipped in codeword 3
    std::string line;
  } cases[] = {
      {"intact", 0, recovered_re("big.bin", 0, 0) + level + level + level + level + "  blocks 0/11 failed\n"},
      {"t errors", 8, recovered_re("big.bin", 0, 8) + level + level + level + level + "  blocks 0/11 failed\n"},
      {"t + 1 errors", 9, recovered_re("big.bin", 1, 9) + level + level + level + level + "  blocks 1/11 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = image;
    if (c.bits) damage_codeword(damaged, e, 3, c.bits, 7);
    write_file(dir / "d.ozarn", damaged);
    std::filesystem::remove_all(dir / "out");
    auto r = run_ozarn({"-r", "-v", "d.ozarn", "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const int l0 = c.bits <= 8 ? 1 : 0;
    EXPECT_TRUE(matches(r.out, c.line + summary_re(1, l0, 1 - l0, 0, 0, 0, 0))) << r.out;
    EXPECT_EQ(read_file(dir / "out/big.bin"), big);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
  }
}

TEST(RepairDriver, LargeEntriesAreSearchedFromTheArchive) {
  // Above 4 MiB the searches read the blob from the archive and unpack
  // each trial into a staged target: the same levels, lines and files as
  // for an entry held in memory, nothing left behind when the entry fails,
  // and a target that cannot be written is told after the search.
  TempDir dir;
  const std::vector<uint8_t> bin = random_bytes((5u << 20) + 7, 34), txt = text_bytes((5u << 20) + 3, 35);
  // A file ending in zero blocks, which stay holes in the staged target.
  std::vector<uint8_t> zeros = random_bytes(3u << 20, 36);
  zeros.resize((5u << 20) + 11, 0);
  write_file(dir / "bin", bin);
  write_file(dir / "txt", txt);
  write_file(dir / "zeros", zeros);
  // m = 10 codewords (t = 8) make every level quick; the text is compressed
  // into one codeword of the code of large payloads.
  ASSERT_EQ(run_ozarn({"-c", "-0", "poly=11", "bin", "bin.ozarn"}, dir.path()).status, 0);
  ASSERT_EQ(run_ozarn({"-c", "-0", "poly=11", "zeros", "zeros.ozarn"}, dir.path()).status, 0);
  ASSERT_EQ(run_ozarn({"-c", "-6", "txt", "txt.ozarn"}, dir.path()).status, 0);
  const std::string failed = ": FAILED \\(stage ";
  const std::string tail = "\\) after " + TIME + ", cands [0-9]+ crc-rejects [0-9]+ sha-rejects [0-9]+\n";
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<uint64_t, int>> damage;  // codeword, flipped bits
    std::vector<std::string> opts;
    std::string line;  // expected report line (regex, after the path)
    int status;
    bool blocked = false;  // a directory stands at the target
  };
  const Case cases[] = {
      {"t+1 at L1", "bin", {{1, 9}}, {}, recovered_re("", 1, 9), 0},
      {"two codewords at L3", "bin", {{0, 9}, {3, 9}}, {}, recovered_re("", 3, 18), 0},
      {"level 0", "bin", {{2, 9}}, {"--level", "0"}, failed + "nocand" + tail, 3},
      {"compressed, t+1 at L1", "txt", {{0, 9}}, {}, recovered_re("", 1, 9), 0},
      {"t and t+1", "bin", {{0, 8}, {1, 9}}, {}, recovered_re("", 1, 17), 0},
      {"ending in zeros, t+1 at L1", "zeros", {{1, 9}}, {}, recovered_re("", 1, 9), 0},
      {"target blocked", "txt", {{0, 9}}, {}, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.file;
    auto image = read_file(dir / (name + ".ozarn"));
    const StoredEntry e = entries_of(image).at(0);
    uint64_t seed = 50;
    for (auto [cw, bits] : c.damage) damage_codeword(image, e, cw, bits, seed++);
    write_file(dir / "d.ozarn", image);
    std::filesystem::remove_all(dir / "out");
    if (c.blocked) make_dir(dir / "out"), make_dir(dir / ("out/" + name));
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.insert(args.end(), {"d.ozarn", "out"});
    auto r = run_ozarn(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    const int ok = c.status == 0 ? 1 : 0;
    const int lvl = c.line.find("at L3") != std::string::npos ? 3 : 1;
    if (c.blocked) {
      EXPECT_EQ(r.err, "ozarn: cannot write out/" + name + ": Is a directory\n");
      EXPECT_TRUE(matches(r.out, summary_re(0, 0, 0, 0, 0, 0, 0))) << r.out;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(matches(r.out, name + c.line + summary_re(ok, 0, ok && lvl == 1, 0, ok && lvl == 3, 1 - ok, 0)))
          << r.out;
    }
    if (ok) {
      EXPECT_EQ(read_file(dir / ("out/" + name)), name == "bin" ? bin : name == "txt" ? txt : zeros);
    }
    // The recovered file alone (or the blocking directory); no staged file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), ok || c.blocked ? 1 : 0);
  }
}

TEST(RepairDriver, VerboseDetail) {
  Fixture fx({"-e", "0"}, false);  // no parity: nothing to search
  auto image = fx.bytes();
  auto es = entries_of(image);
  // The filter also leaves out directories, hence the 0 directories in the summary although the
  // archive holds the tree under in.
  auto r = fx.repair(image, {"-v", "--entry", entry_named(es, "f.bin").path});
  EXPECT_EQ(r.status, 0);
  const std::string level = "  L[0-3]: " + TIME + " trials 0 split 0 codewords 0\n";
  EXPECT_TRUE(matches(r.out, recovered_re(entry_named(es, "f.bin").path, 0, 0) + level + level + level + level +
                                 "  blocks 0/0 failed\n" + summary_re(1, 1, 0, 0, 0, 0, 0)))
      << r.out;
}

TEST(RepairDriver, EntryFilterAndOutputDirectory) {
  Fixture fx;
  auto image = fx.bytes();
  // A filter that matches nothing is not an error: the status is 0, all counts are zero, and the
  // output directory is created all the same.
  auto r = fx.repair(image, {"--entry", "no/such/path"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(matches(r.out, summary_re(0, 0, 0, 0, 0, 0, 0))) << r.out;
  struct stat st;
  EXPECT_EQ(stat((fx.dir / "out").c_str(), &st), 0);

  // -o with trailing slashes; the second positional replaces -o.
  auto r2 = run_ozarn({"-r", "-o", "fixed//", "a.ozarn"}, fx.dir.path());
  EXPECT_EQ(r2.status, 0) << r2.err;
  // The temporary vector lives until the end of the full expression, so the reference from
  // entry_named is still valid when path is read.
  EXPECT_TRUE(file_exists(fx.dir / ("fixed/" + entry_named(entries_of(image), "f.bin").path)));
  auto r3 = run_ozarn({"-r", "-o", "ignored", "a.ozarn", "second"}, fx.dir.path());
  EXPECT_EQ(r3.status, 0);
  EXPECT_FALSE(file_exists(fx.dir / "ignored"));
  EXPECT_TRUE(file_exists(fx.dir / "second"));
}

TEST(RepairDriver, ArchiveThatFailsValidationWritesNothing) {
  Fixture fx;
  auto image = fx.bytes();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string err;
  };
  // A cut archive or a damaged version byte is salvaged (salvage_test.cpp).
  const Case cases[] = {
      {{'O', 'Z', 'R'}, "ozarn: damaged.ozarn is too short to be an archive\n"},
      {{'Z', 'I', 'P', '!', 0, 0}, "ozarn: damaged.ozarn is not an OZRN or EKVT archive\n"},
      {{'O', 'Z', 'R', 'N', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ozarn: damaged.ozarn is an OZRN archive of unsupported version 6 (this version reads v5 only)\n"},
  };
  for (const auto& c : cases) {
    auto r = fx.repair(c.bytes);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Validation comes before any output: not even the directory may appear.
    EXPECT_FALSE(file_exists(fx.dir / "out"));
  }
  // An archive that cannot be opened gives status 2, while one that is opened and rejected gives
  // 3.
  auto r = run_ozarn({"-r", "missing.ozarn", "out"}, fx.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot open missing.ozarn: No such file or directory\n");
}

TEST(RepairDriver, TargetsThatCannotBeWritten) {
  SKIP_ON_WINDOWS("permission bits of a directory");
  Fixture fx;
  auto image = fx.bytes();
  auto es = entries_of(image);
  const std::string bin = entry_named(es, "f.bin").path;
  // The file's target is an existing directory: "cannot write", status 2,
  // counted neither as recovered nor as failed.
  make_dir(fx.dir / "out");
  std::system(("mkdir -p '" + fx.dir / ("out/" + bin) + "'").c_str());
  auto r = fx.repair(image);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ozarn: cannot write out/" + bin + ": Is a directory\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("deep repair: 1 recovered"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 0 failed,"), std::string::npos);
}

TEST(RepairDriver, SymlinkAtATargetIsReplacedNotFollowed) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  Fixture fx;
  auto image = fx.bytes();
  auto es = entries_of(image);
  const std::string bin = entry_named(es, "f.bin").path;
  // A dangling link planted where a recovered file goes must not make repair
  // create a file outside the output directory.
  make_dir(fx.dir / ("out/" + ozarn::parent_dir(bin)));
  ASSERT_EQ(symlink((fx.dir / "outside").c_str(), (fx.dir / ("out/" + bin)).c_str()), 0);
  auto r = fx.repair(image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(file_exists(fx.dir / "outside"));
  struct stat st;
  ASSERT_EQ(lstat((fx.dir / ("out/" + bin)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(fx.dir / ("out/" + bin)), fx.bin);
}

TEST(RepairDriver, LegacyArchiveWithReedSolomonLayer) {
  // Three entries: RS level 2 within reach, RS level 1 beyond it, and a
  // directory.  The blobs are BCH-protected payloads under the RS layer.
  const ozarn::BchCode& code = code_mt(10, 8);
  // Builds an entry from the inside out: random data, then BCH parity, then the RS layer around
  // both. CRC and digest are taken over the bare data, as nothing is compressed here, and the data
  // are returned for comparison with the repaired file.
  auto make = [&](const std::string& path, uint8_t rs_level, size_t n, uint64_t seed) {
    LegacyEntryPlan e;
    e.path = path;
    e.rs_level = rs_level;
    e.flags = 0x04;
    e.code_id = code.id;
    std::vector<uint8_t> data = random_bytes(n, static_cast<uint32_t>(seed));
    e.original_size = e.payload_size = n;
    ozarn::sha256(data.data(), n, e.digest.data());
    e.crc16 = ozarn::crc16(data.data(), n);
    std::vector<uint8_t> inner(ozarn::bch_protected_size(n, code));
    ozarn::bch_encode_blob(data.data(), n, code, inner.data());
    e.blob = ref_rs_encode_blob(inner, ozarn::rs_parity_for_level(rs_level));
    return std::make_pair(e, data);
  };
  auto [good, good_data] = make("d/good.bin", 2, 400, 31);
  auto [bad, bad_data] = make("d/bad.bin", 1, 300, 32);
  // The damaged bytes are at offsets 0, 7, 14, 21 and 28 of the blob.
  for (int i = 0; i < 5; ++i) good.blob[static_cast<size_t>(i) * 7] ^= 0x55;   // 5 of 8 correctable bytes
  for (int i = 0; i < 5; ++i) bad.blob[static_cast<size_t>(i) * 7] ^= 0x55;    // 5 > 4
  LegacyEntryPlan dir;
  dir.path = "d/";
  dir.flags = 0x02;
  TempDir tmp;
  write_file(tmp / "old.ekvt", legacy_archive({dir, good, bad}));
  // RS is undone before BCH. For good.bin it removes all the damage, so the report shows 5 symbols
  // and no BCH corrections. For bad.bin it fails, and the zero candidates show that no search
  // followed. One failed entry is enough for status 3.
  auto r = run_ozarn({"-r", "old.ekvt", "out"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(matches(r.out, recovered_re("d/good.bin", 0, 0, " \\(RS corrected 5 symbols\\)") +
                                 "d/bad.bin: FAILED \\(stage rs\\) after " + TIME +
                                 ", cands 0 crc-rejects 0 sha-rejects 0\n" + summary_re(1, 1, 0, 0, 0, 1, 1)))
      << r.out;
  EXPECT_EQ(read_file(tmp / "out/d/good.bin"), good_data);
  EXPECT_FALSE(file_exists(tmp / "out/d/bad.bin"));

  // A legacy archive that fails validation.
  auto image = legacy_archive({good});
  // Byte 4, right after the four-byte magic, is the version.
  image[4] = 2;
  write_file(tmp / "v2.ekvt", image);
  r = run_ozarn({"-r", "v2.ekvt", "out2"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: v2.ekvt is not an ek_vt archive (bad magic/version)\n");
  EXPECT_FALSE(file_exists(tmp / "out2"));
}

TEST(RepairDriver, LargeLegacyEntriesAreReadFromTheArchive) {
  // Entries of several MiB: the Reed–Solomon layer is decoded as the
  // engine reads, and the recovered bytes are put in place afterwards.
  const ozarn::BchCode& code = code_mt(10, 8);
  struct Plan {
    std::string path;
    uint8_t rs_level;
    size_t size;
    int inner_flips;  // bit errors in the first BCH codeword, under an intact RS layer
    int rs_errors;    // symbols changed in each of a few blocks of the stored blob
  };
  const Plan plans[] = {
      {"d/rs.bin", 1, 5'000'001, 0, 4},      // RS corrects 4 symbols in each of 4 blocks
      {"search.bin", 2, 4'500'000, 9, 0},    // beyond t = 8: found by the searches
      {"e/lost.bin", 1, 4'300'000, 0, 5},    // beyond what RS corrects
  };
  std::vector<LegacyEntryPlan> entries;
  std::vector<std::vector<uint8_t>> datas;
  for (const Plan& pl : plans) {
    LegacyEntryPlan e;
    e.path = pl.path;
    e.rs_level = pl.rs_level;
    e.flags = 0x04;
    e.code_id = code.id;
    std::vector<uint8_t> data = random_bytes(pl.size, static_cast<uint32_t>(pl.size));
    e.original_size = e.payload_size = pl.size;
    ozarn::sha256(data.data(), pl.size, e.digest.data());
    e.crc16 = ozarn::crc16(data.data(), pl.size);
    std::vector<uint8_t> inner(ozarn::bch_protected_size(pl.size, code));
    ozarn::bch_encode_blob(data.data(), pl.size, code, inner.data());
    for (int i = 0; i < pl.inner_flips; ++i) inner[static_cast<size_t>(i) * 11] ^= 0x10;
    const int p = ozarn::rs_parity_for_level(pl.rs_level);
    e.blob = ref_rs_encode_blob(inner, p);
    const size_t stride = 255, blocks = e.blob.size() / stride;
    for (size_t b : {size_t{0}, size_t{1}, blocks / 2, blocks})  // the last one short
      for (int i = 0; i < pl.rs_errors; ++i) e.blob[b * stride + static_cast<size_t>(i) * 3] ^= 0xa5;
    entries.push_back(std::move(e));
    datas.push_back(std::move(data));
  }
  TempDir tmp;
  write_file(tmp / "big.ekvt", legacy_archive(entries));

  auto r = run_ozarn({"-r", "big.ekvt", "out"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(matches(r.out, recovered_re("d/rs.bin", 0, 0, " \\(RS corrected 16 symbols\\)") +
                                 recovered_re("search.bin", 1, 9) + "e/lost.bin: FAILED \\(stage rs\\) after " + TIME +
                                 ", cands 0 crc-rejects 0 sha-rejects 0\n" + summary_re(2, 1, 1, 0, 0, 1, 0)))
      << r.out;
  EXPECT_EQ(read_file(tmp / "out/d/rs.bin"), datas[0]);
  EXPECT_EQ(read_file(tmp / "out/search.bin"), datas[1]);
  EXPECT_FALSE(file_exists(tmp / "out/e"));  // nothing is made for an entry that fails

  // One entry picked out: the others are only passed over.
  r = run_ozarn({"-r", "big.ekvt", "one", "--entry", "search.bin"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, recovered_re("search.bin", 1, 9) + summary_re(1, 0, 1, 0, 0, 0, 0))) << r.out;
  EXPECT_EQ(read_file(tmp / "one/search.bin"), datas[1]);
  EXPECT_FALSE(file_exists(tmp / "one/d"));
}

// A directory that cannot be created is reported on stderr but changes neither the status, which
// stays 0, nor the summary, which still counts it.
TEST(RepairDriver, DirectoryEntryBlockedByAFile) {
  LegacyEntryPlan dir;
  dir.path = "sub/";
  dir.flags = 0x02;
  TempDir tmp;
  write_file(tmp / "x.ekvt", legacy_archive({dir}));
  make_dir(tmp / "out");
  write_file(tmp / "out/sub", std::string("plain file"));
  auto r = run_ozarn({"-r", "x.ekvt", "out"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ozarn: cannot create directory out/sub/: Not a directory\n");
  EXPECT_TRUE(matches(r.out, summary_re(0, 0, 0, 0, 0, 0, 1))) << r.out;
}

TEST(RepairDriver, RecordedSizeDiffersFromTheData) {
  // The data verify against their digest, but the header records another
  // size: the size-mismatch message, no file.  An lzip payload is never
  // unpacked past the recorded size, so there the entry fails instead.
  TempDir tmp;
  std::vector<uint8_t> data(3000, 'z');
  // The digest covers the unpacked data and the CRC the blob as stored, so both are right in every
  // entry; only the recorded size may be off.
  auto make = [&](const std::string& path, uint64_t recorded, int level) {
    LegacyEntryPlan e;
    e.path = path;
    e.level = static_cast<uint8_t>(level);
    e.original_size = recorded;
    if (level == 0)
      e.blob = data;
    else if (ozarn::lz_compress(data.data(), data.size(), level, e.blob) != 0)
      throw std::runtime_error("compress");
    e.payload_size = e.blob.size();
    ozarn::sha256(data.data(), data.size(), e.digest.data());
    e.crc16 = ozarn::crc16(e.blob.data(), e.blob.size());
    return e;
  };
  write_file(tmp / "s.ekvt", legacy_archive({make("bigger", 3005, 0), make("smaller", 2995, 0),
                                             make("lz-smaller", 2995, 6), make("lz-exact", 3000, 6)}));
  // The uncompressed entries pass their checks and are stopped by the size comparison, so they
  // appear on stderr and have no report line. Unpacking lz-smaller ends at 2995 of 3000 bytes, so
  // its CRC passes but the digest does not: one candidate, one sha reject. All three count as
  // failed.
  auto r = run_ozarn({"-r", "s.ekvt", "out"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "ozarn: bigger: size mismatch after repair (got 3000, expected 3005)\n"
            "ozarn: smaller: size mismatch after repair (got 3000, expected 2995)\n");
  EXPECT_TRUE(matches(r.out, "lz-smaller: FAILED \\(stage sha\\) after " + TIME +
                                 ", cands 1 crc-rejects 0 sha-rejects 1\n" + recovered_re("lz-exact", 0, 0) +
                                 summary_re(1, 1, 0, 0, 0, 3, 0)))
      << r.out;
  for (const char* p : {"bigger", "smaller", "lz-smaller"}) EXPECT_FALSE(file_exists(tmp / (std::string("out/") + p)));
  EXPECT_EQ(read_file(tmp / "out/lz-exact"), data);
}

TEST(RepairDriver, VerboseDetailOfABudgetFailure) {
  Fixture fx;
  auto image = fx.bytes();
  auto es = entries_of(image);
  const StoredEntry& bin = entry_named(es, "f.bin");
  // The entry was located before this line changes the image in place.
  damage_codeword(image, bin, 2, 12, 5);
  auto r = fx.repair(image, {"-v", "--entry", bin.path, "--time-budget", "0.000001"});
  EXPECT_EQ(r.status, 3);
  // The budget of a microsecond runs out during L1: that level must show at least one trial, and
  // L2 and L3 none. L0 does not count trials either.
  const std::string level = "  L[023]: " + TIME + " trials 0 split 0 codewords 0\n";
  const std::string l1 = "  L1: " + TIME + " trials [1-9][0-9]* split [0-9]+ codewords [0-9]+\n";
  EXPECT_TRUE(matches(r.out, bin.path + ": FAILED \\(stage budget\\) after " + TIME +
                                 ", cands [0-9]+ crc-rejects [0-9]+ sha-rejects 0\n" + level + l1 + level + level +
                                 "  blocks 1/5 failed \\(partial: budget hit\\)\n" + summary_re(0, 0, 0, 0, 0, 1, 0)))
      << r.out;
}

// What repair writes stays inside its output directory, takes the stored
// mode and time, and replaces an old file only once complete.
TEST(RepairDriver, OutputStaysInsideAndCarriesTheStoredMetadata) {
  SKIP_ON_WINDOWS("times set with utimensat, links made by the test and a file-size limit");
#ifndef _WIN32
  Fixture fx;
  struct stat st;
  ASSERT_EQ(chmod((fx.dir / "in/f.bin").c_str(), 0640), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (fx.dir / "in/f.bin").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (fx.dir / "in").c_str(), times, 0), 0);
  ASSERT_EQ(run_ozarn({"-c", "-y", "poly=11", "in", "a.ozarn"}, fx.dir.path()).status, 0);
  auto r = fx.repair(fx.bytes());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat((fx.dir / "out/in/f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1234567890);
  ASSERT_EQ(stat((fx.dir / "out/in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);

  // A link planted on the way out of the output directory.
  make_dir(fx.dir / "out2");
  make_dir(fx.dir / "outside");
  ASSERT_EQ(symlink("../outside", (fx.dir / "out2/in").c_str()), 0);
  r = run_ozarn({"-r", "a.ozarn", "out2"}, fx.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: in/: not written, out2/in is a symbolic link\n"
                   "ozarn: in/f.bin: not written, out2/in is a symbolic link\n"
                   "ozarn: in/g.txt: not written, out2/in is a symbolic link\n");
  EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "outside"));

  // A file-size limit stands in for a full disk: the old file stays.
  // (The ThreadSanitizer runtime itself cannot start under that limit.)
#if !defined(__SANITIZE_THREAD__)
  write_file(fx.dir / "out/in/f.bin", std::string("old"));
  r = run_program("sh", {"-c", "ulimit -f 0; exec \"$0\" -r a.ozarn out", ozarn_binary()}, fx.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(fx.dir / "out/in/f.bin"), std::vector<uint8_t>({'o', 'l', 'd'}));
  EXPECT_TRUE(temp_files(fx.dir / "out/in").empty());
#endif
#endif
}
