// -r on archives made by -c whose structure is damaged: flipped header bits
// corrected (status 0, every file back), headers destroyed or garbage
// inserted (only the entries hit are lost, status 3), cut tails, damaged
// archive headers, false headers inside blobs and damaged paths.  Every file
// written is compared with the file that was archived.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "format/container.h"
#include "repair_fixtures.h"
#include "support/rs_encoder.h"
#include "support/archive_check.h"
#include "support/support.h"

namespace {

// A path as UTF-8 (with '/' between components when generic), on every
// system: the narrow strings of std::filesystem are not UTF-8 on Windows.
std::string utf8_of(const std::filesystem::path& p, bool generic = false) {
  const std::u8string s = generic ? p.generic_u8string() : p.u8string();
  return std::string(s.begin(), s.end());
}

using namespace ozarn_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using Placed = PlacedEntry;

// A directory and four files; b.bin is random, so its blob is larger than 4 KiB.
struct Fixture {
  TempDir dir;
  std::map<std::string, Bytes> files;  // stored path -> contents
  Bytes image;
  std::vector<Placed> placed;

  Fixture() {
    make_dir(dir / "in");
    std::string text;
    for (int i = 0; i < 120; ++i) text += "line " + std::to_string(i * 31) + " of a text file\n";
    files["in/a.txt"] = Bytes(text.begin(), text.end());
    files["in/b.bin"] = random_bytes(6000, 4);
    files["in/c.txt"] = Bytes(text.begin(), text.begin() + 999);
    files["in/d.bin"] = random_bytes(300, 5);
    for (const auto& [p, d] : files) write_file(dir / p, d);
    auto r = run_ozarn({"-c", "in", "a.ozarn"}, dir.path());
    if (r.status != 0) throw std::runtime_error(r.err);
    image = read_file(dir / "a.ozarn");
    placed = placed_entries(image);
  }
  const Placed& entry(const std::string& path) const {
    for (const auto& p : placed)
      if (p.path == path) return p;
    throw std::runtime_error("no entry " + path);
  }
  // Repair at level 0 only: the damage here is structural, no search helps.
  RunResult repair(const Bytes& damaged) {
    fs::remove_all(dir / "out");
    write_file(dir / "damaged.ozarn", damaged);
    return run_ozarn({"-r", "--level", "0", "damaged.ozarn", "out"}, dir.path());
  }
  // The files below out/ are exactly `expected`, each byte for byte.
  void expect_out(const std::set<std::string>& expected, const std::string& what) {
    std::set<std::string> got;
    if (fs::exists(dir / "out"))
      for (const auto& f : fs::recursive_directory_iterator(dir / "out"))
        if (f.is_regular_file()) {
          const std::string rel = utf8_of(fs::relative(f.path(), dir / "out"), true);
          got.insert(rel);
          auto it = files.find(rel);
          EXPECT_TRUE(it != files.end() && read_file(utf8_of(f.path())) == it->second) << what << ": wrong " << rel;
        }
    EXPECT_EQ(got, expected) << what;
  }
  std::set<std::string> all_but(const std::string& lost) const {
    std::set<std::string> s;
    for (const auto& [p, d] : files)
      if (p != lost) s.insert(p);
    return s;
  }
};

void flip(Bytes& a, uint64_t byte, int bit) { a[byte] ^= static_cast<uint8_t>(1u << bit); }

std::string last_line(const std::string& out) {
  size_t end = out.size() > 0 ? out.size() - 1 : 0;
  size_t start = out.rfind('\n', end > 0 ? end - 1 : 0);
  return out.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(Salvage, FlippedHeaderBitsAreCorrectedAndEverythingRecovered) {
  Fixture fx;
  // A spread of single bits over every header (the iterator tests flip every
  // one), all sixteen bits of one path length, and pairs of bits.
  struct Flip {
    size_t entry;
    std::vector<uint64_t> bits;
  };
  std::vector<Flip> flips;
  for (size_t e = 0; e < fx.placed.size(); ++e)
    for (uint64_t b = e; b < 640; b += 89) flips.push_back({e, {b}});
  for (uint64_t b = 0; b < 16; ++b) flips.push_back({2, {b}});
  std::mt19937_64 rng(8);
  for (size_t e = 0; e < fx.placed.size(); ++e) flips.push_back({e, {rng() % 320, 320 + rng() % 320}});
  for (const auto& fl : flips) {
    Bytes d = fx.image;
    for (uint64_t b : fl.bits) flip(d, fx.placed[fl.entry].header + b / 8, static_cast<int>(b % 8));
    const std::string what = "entry " + std::to_string(fl.entry) + " bit " + std::to_string(fl.bits[0]);
    auto r = fx.repair(d);
    EXPECT_EQ(r.status, 0) << what << r.err;
    // Validation first: a path length flipped to 0 reads as an early end marker.
    const bool early_marker = read_le(d, fx.placed[fl.entry].header, 2) == 0;
    EXPECT_EQ(r.err, std::string(early_marker ? "ozarn: damaged.ozarn has trailing bytes after the end marker\n"
                                              : "ozarn: damaged.ozarn is truncated or has a corrupt entry header\n") +
                         "ozarn: damaged.ozarn: entry header at offset " +
                         std::to_string(fx.placed[fl.entry].header) + " corrected (" +
                         std::to_string(fl.bits.size()) + " bit(s) flipped)\n")
        << what;
    EXPECT_NE(last_line(r.out).find(", 1 directories, 1 structural repairs, "), std::string::npos) << r.out;
    fx.expect_out(fx.all_but(""), what);
  }
}

TEST(Salvage, DestroyedStructureLosesOnlyTheEntriesHit) {
  Fixture fx;
  const Placed& b = fx.entry("in/b.bin");
  const Placed& c = fx.entry("in/c.txt");
  ASSERT_GT(b.end - b.header, 4096u);
  struct Case {
    const char* name;
    Bytes image;
    std::string lost;
    std::string err;
  };
  Bytes zeroed = fx.image;
  std::fill(zeroed.begin() + static_cast<long>(b.header), zeroed.begin() + static_cast<long>(b.blob), 0);
  Bytes zeroed4k = fx.image;
  std::fill(zeroed4k.begin() + static_cast<long>(b.header), zeroed4k.begin() + static_cast<long>(b.header + 4096), 0);
  Bytes garbage = fx.image;
  const Bytes junk = random_bytes(777, 12);
  garbage.insert(garbage.begin() + static_cast<long>(c.header), junk.begin(), junk.end());
  Bytes no_marker = fx.image;
  no_marker.resize(no_marker.size() - 2);
  const Placed& last = fx.placed.back();
  Bytes cut_last = fx.image;
  cut_last.resize(last.blob + 3);
  Bytes trailing = fx.image;
  trailing.insert(trailing.end(), junk.begin(), junk.end());
  const std::string size = std::to_string(fx.image.size());
  auto skipped = [](uint64_t from, uint64_t to) {
    return "ozarn: damaged.ozarn: bytes skipped from offset " + std::to_string(from) + " to " + std::to_string(to) +
           "\n";
  };
  const std::string corrupt = "ozarn: damaged.ozarn is truncated or has a corrupt entry header\n";
  const std::string early_marker = "ozarn: damaged.ozarn has trailing bytes after the end marker\n";
  const Case cases[] = {
      {"header zeroed", zeroed, "in/b.bin", early_marker + skipped(b.header, c.header)},
      {"4 KiB zeroed across a header and its blob", zeroed4k, "in/b.bin", early_marker + skipped(b.header, c.header)},
      {"garbage between entries", garbage, "", corrupt + skipped(c.header, c.header + junk.size())},
      {"end marker cut", no_marker, "",
       corrupt + "ozarn: damaged.ozarn: no end marker, the archive ends at offset " +
           std::to_string(no_marker.size()) + "\n"},
      {"cut inside the last entry", cut_last, last.path,
       "ozarn: damaged.ozarn is truncated\nozarn: truncated data for " + last.path + "\n"},
      {"trailing bytes", trailing, "",
       "ozarn: damaged.ozarn has trailing bytes after the end marker\n" +
           skipped(fx.image.size(), trailing.size())},
  };
  for (const auto& c : cases) {
    auto r = fx.repair(c.image);
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    fx.expect_out(fx.all_but(c.lost), c.name);
    // The cut entry counts as failed; every other case as a structural repair.
    const bool cut = c.image.size() < fx.image.size() - 2;
    EXPECT_NE(last_line(r.out).find(cut ? ", 1 failed, 1 directories, " : " structural repairs, "), std::string::npos)
        << c.name << r.out;
  }
}

TEST(Salvage, FalseHeaderInsideABlob) {
  Fixture fx;
  const Placed& b = fx.entry("in/b.bin");
  const Placed& c = fx.entry("in/c.txt");
  // A valid header of a stored file planted in b.bin's blob, claiming an
  // extent that covers c.txt's real header.
  ozarn::EntryRecord fake;
  fake.path = "in/c.txt";
  const uint64_t at = b.blob + 100;
  fake.stored_size = fake.payload_size = fake.original_size = c.end - (at + 80 + fake.path.size()) + 10;
  FILE* f = std::tmpfile();
  ozarn::write_entry_header(f, fake);
  Bytes img(80 + fake.path.size());
  std::rewind(f);
  ASSERT_EQ(std::fread(img.data(), 1, img.size(), f), img.size());
  std::fclose(f);

  // With b.bin's header intact the walk never looks inside its blob: the
  // planted bytes only damage b.bin.
  Bytes planted = fx.image;
  std::copy(img.begin(), img.end(), planted.begin() + static_cast<long>(at));
  auto r = fx.repair(planted);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  fx.expect_out(fx.all_but("in/b.bin"), "planted, header intact");

  // With b.bin's header destroyed the scan finds the false header first;
  // the chain from it ends on two zero bytes inside d.bin's header, which no
  // chain of the archive's own does, so it is passed over and the scan goes
  // on to c.txt.
  std::fill(planted.begin() + static_cast<long>(b.header), planted.begin() + static_cast<long>(b.blob), 0xff);
  r = fx.repair(planted);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: damaged.ozarn is truncated or has a corrupt entry header\n"
                   "ozarn: damaged.ozarn: bytes skipped from offset " +
                       std::to_string(b.header) + " to " + std::to_string(c.header) + "\n");
  EXPECT_NE(r.out.find("in/c.txt: RECOVERED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  fx.expect_out(fx.all_but("in/b.bin"), "planted, header destroyed");
}

TEST(Salvage, DamagedArchiveHeader) {
  Fixture fx;
  struct Case {
    const char* name;
    int byte, bit;
  };
  const Case cases[] = {{"magic bit", 1, 3}, {"version bit", 4, 1}, {"magic and version", 0, 6}};
  for (const auto& c : cases) {
    Bytes d = fx.image;
    flip(d, static_cast<uint64_t>(c.byte), c.bit);
    if (c.byte == 0) flip(d, 4, 0);
    auto r = fx.repair(d);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    const std::string validation =
        d[4] == 5 ? "ozarn: damaged.ozarn is not an ozarn archive (bad magic/version)\n"
                  : (d[0] != 'O' ? "ozarn: damaged.ozarn is not an ozarn archive (bad magic/version)\n"
                                 : "ozarn: damaged.ozarn is an OZRN archive of unsupported version " +
                                       std::to_string(d[4]) + " (this version reads v5 only)\n");
    EXPECT_EQ(r.err, validation + "ozarn: damaged.ozarn: archive header corrected (damaged magic or version)\n")
        << c.name;
    fx.expect_out(fx.all_but(""), c.name);
  }
}

// An archive of another version is refused with its message, nothing
// written: its entries do not read as version-5 entries.
TEST(Salvage, ArchiveOfAnotherVersionIsStillRefused) {
  Fixture fx;
  for (uint8_t version : {4, 6, 7}) {
    Bytes d = fx.image;
    d[4] = version;
    // The payload check values of another version differ: a version-4
    // archive predates them (0 there).
    for (const auto& p : fx.placed) {
      d[p.header + 74] = d[p.header + 75] = 0;
      const uint32_t c = ozarn::crc32(d.data() + p.header, 76);
      for (int i = 0; i < 4; ++i) d[p.header + 76 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    auto r = fx.repair(d);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    const std::string msg =
        version == 4 ? "is an OZRN v4 archive, which predates the CRC16 migration (v5); re-create it with ozarn -c -- "
                       "it cannot be read by this version\n"
                     : "is an OZRN archive of unsupported version " + std::to_string(version) +
                           " (this version reads v5 only)\n";
    EXPECT_EQ(r.err, "ozarn: damaged.ozarn " + msg);
    EXPECT_FALSE(fs::exists(fx.dir / "out"));
  }
}

// An archive header lost beyond correction: the message stays, and the
// entries that can be found after it are salvaged, status 3.  A file that is
// no archive, or holds one only inside other bytes, still gets the message
// alone and nothing is written.
TEST(Salvage, LostArchiveHeader) {
  Fixture fx;
  const std::string not_archive = "ozarn: damaged.ozarn is not an OZRN or EKVT archive\n";
  // The first sector read as zeros: the entries whose headers lie beyond it.
  uint64_t first_beyond = 0;
  std::set<std::string> beyond;
  for (const auto& p : fx.placed)
    if (p.header >= 512) {
      if (first_beyond == 0) first_beyond = p.header;
      if (fx.files.count(p.path)) beyond.insert(p.path);
    }
  ASSERT_NE(first_beyond, 0u);
  ASSERT_FALSE(beyond.empty());
  std::string text;
  for (int i = 0; i < 400; ++i) text += "just a text file, line " + std::to_string(i) + "\n";
  Bytes embedded = random_bytes(3000, 11);
  embedded.insert(embedded.end(), fx.image.begin(), fx.image.end());
  const Bytes tail = random_bytes(2000, 12);
  embedded.insert(embedded.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Bytes bytes;
    std::string err;
    std::set<std::string> out;
  };
  Bytes far_magic = fx.image;
  far_magic[0] = 'X', far_magic[1] = 'Y';
  Bytes zeroed = fx.image;
  std::fill(zeroed.begin(), zeroed.begin() + 512, uint8_t{0});
  const Case cases[] = {
      {"magic far from either kind", far_magic, not_archive, fx.all_but("")},
      {"first sector zeroed", zeroed,
       not_archive + "ozarn: damaged.ozarn: bytes skipped from offset 16 to " + std::to_string(first_beyond) + "\n",
       beyond},
      {"random bytes", random_bytes(65536, 13), not_archive, {}},
      {"text file", Bytes(text.begin(), text.end()), not_archive, {}},
      {"archive inside other bytes", embedded, not_archive, {}},
  };
  for (const auto& c : cases) {
    auto r = fx.repair(c.bytes);
    EXPECT_EQ(r.status, 3) << c.name << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_FALSE(fs::exists(fx.dir / "out")) << c.name;
    } else {
      fx.expect_out(c.out, c.name);
    }
  }
}

// A path made unsafe by damage is never joined to the output directory.
TEST(Salvage, DamagedPathGoesToLostAndFound) {
  Fixture fx;
  const Placed& a = fx.entry("in/a.txt");
  Bytes d = fx.image;
  d[a.header + 80] = '/';  // "/n/a.txt"
  auto r = fx.repair(d);
  EXPECT_EQ(r.status, 3);
  const std::string safe = "lost+found/" + std::to_string(a.header);
  EXPECT_EQ(r.err, "ozarn: damaged.ozarn is truncated or has a corrupt entry header\n"
                   "ozarn: damaged.ozarn: entry at offset " +
                       std::to_string(a.header) + " has a damaged path, written as " + safe + "\n");
  EXPECT_NE(r.out.find(safe + ": RECOVERED at L0"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(fx.dir / ("out/" + safe)), fx.files["in/a.txt"]);
  EXPECT_FALSE(fs::exists("/n/a.txt"));
  d[a.header + 80] = '.', d[a.header + 81] = '.';  // "../a.txt"
  r = fx.repair(d);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(fx.dir / ("out/" + safe)), fx.files["in/a.txt"]);
  EXPECT_FALSE(fs::exists(fx.dir / "a.txt"));
}

// The legacy format keeps its rules; its headers carry a CRC-32, so one or
// two flipped bits in them are corrected.
TEST(Salvage, LegacyHeaderBitsAreCorrected) {
  LegacyEntryPlan e;
  e.path = "old.txt";
  const std::string text = "legacy contents\n";
  e.blob.assign(text.begin(), text.end());
  e.original_size = e.payload_size = e.blob.size();
  ozarn::sha256(e.blob.data(), e.blob.size(), e.digest.data());
  e.crc16 = ozarn::crc16(e.blob.data(), e.blob.size());
  TempDir tmp;
  Bytes image = legacy_archive({e, e});
  flip(image, 16 + 20, 2);
  flip(image, 16 + 81, 7);
  write_file(tmp / "old.ekvt", image);
  auto r = run_ozarn({"-r", "old.ekvt", "out"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "ozarn: old.ekvt is truncated or has a corrupt entry header\n"
                   "ozarn: old.ekvt: entry header at offset 16 corrected (2 bit(s) flipped)\n");
  EXPECT_EQ(read_file(tmp / "out/old.txt"), e.blob);

  // A path against the rules is refused as before.
  LegacyEntryPlan unsafe = e;
  unsafe.path = "../x.txt";
  Bytes bad_path = legacy_archive({e, unsafe});
  flip(bad_path, 16 + 20, 2);
  write_file(tmp / "path.ekvt", bad_path);
  r = run_ozarn({"-r", "path.ekvt", "out3"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: path.ekvt is truncated or has a corrupt entry header\n");
  EXPECT_FALSE(fs::exists(tmp / "out3"));

  // Beyond correction it is refused as before.
  for (int i = 0; i < 5; ++i) flip(image, 16 + 30 + static_cast<uint64_t>(i), 1);
  write_file(tmp / "bad.ekvt", image);
  r = run_ozarn({"-r", "bad.ekvt", "out2"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: bad.ekvt is truncated or has a corrupt entry header\n");
  EXPECT_FALSE(fs::exists(tmp / "out2"));
}

}  // namespace

namespace {

using namespace ozarn_test;

// The lost-and-found directory takes a name that neither a path of the
// archive nor anything in the output directory has.
TEST(Salvage, LostAndFoundNameNeverCollides) {
  TempDir dir;
  make_dir(dir / "in");
  write_file(dir / "in/a.txt", std::string("the file whose path is damaged\n"));
  auto r = run_ozarn({"-c", "in", "plain.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // in/ comes first (16, 83 bytes), so in/a.txt's header is at 99 in both.
  make_dir(dir / "lost+found");
  write_file(dir / "lost+found/99", std::string("a real file of that name\n"));
  fs::copy_file(dir / "plain.ozarn", dir / "with.ozarn");
  r = run_ozarn({"-a", "with.ozarn", "lost+found"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"plain.ozarn", "with.ozarn"}) {
    Bytes image = read_file(dir / name);
    ASSERT_EQ(placed_entries(image)[1].header, 99u);
    image[99 + 80] = '/';  // "/n/a.txt"
    write_file(dir / name, image);
  }

  struct Case {
    const char* name;
    const char* archive;
    const char* in_output;  // a regular file made in the output directory first
    const char* written_as;
  };
  const Case cases[] = {
      {"a directory of the archive", "with.ozarn", nullptr, "lost+found.1/99"},
      {"and a file in the output directory", "with.ozarn", "lost+found.1", "lost+found.2/99"},
      {"a file in the output directory", "plain.ozarn", "lost+found", "lost+found.1/99"},
  };
  const Bytes in_the_way = {'x', '\n'};
  for (const auto& c : cases) {
    fs::remove_all(dir / "out");
    if (c.in_output) {
      make_dir(dir / "out");
      write_file(dir / ("out/" + std::string(c.in_output)), in_the_way);
    }
    r = run_ozarn({"-r", c.archive, "out"}, dir.path());
    EXPECT_EQ(r.status, 3) << c.name << r.err;
    EXPECT_NE(r.err.find("has a damaged path, written as " + std::string(c.written_as) + "\n"), std::string::npos)
        << c.name << r.err;
    EXPECT_EQ(read_file(dir / ("out/" + std::string(c.written_as))), read_file(dir / "in/a.txt")) << c.name;
    if (std::string(c.archive) == "with.ozarn") {
      EXPECT_EQ(read_file(dir / "out/lost+found/99"), read_file(dir / "lost+found/99")) << c.name;
    }
    if (c.in_output) {
      EXPECT_EQ(read_file(dir / ("out/" + std::string(c.in_output))), in_the_way) << c.name;
    }
  }
}

}  // namespace
