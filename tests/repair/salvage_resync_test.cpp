// -r where the walk must find its way again: an archive stored as a file
// inside the archive never takes over (its entries are no entries of the
// archive being repaired), and bytes deleted or inserted inside one entry
// lose that entry only.  Every file written is compared with the file that
// was archived.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "support/support.h"

namespace {

using namespace ozarn_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The files below dir, relative path -> contents.
std::map<std::string, Bytes> files_below(const fs::path& dir) {
  std::map<std::string, Bytes> got;
  if (!fs::exists(dir)) return got;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) got[fs::relative(f.path(), dir).generic_string()] = read_file(f.path().string());
  return got;
}

const PlacedEntry& entry(const std::vector<PlacedEntry>& placed, const std::string& path) {
  for (const auto& p : placed)
    if (p.path == path) return p;
  throw std::runtime_error("no entry " + path);
}

struct Damage {
  const char* name;
  Bytes image;
  std::set<std::string> lost;  // stored paths whose files are not written
};

// Repairs each damaged image at level 0 and checks that exactly the files
// not lost come back, each byte for byte, with status 3.
void expect_repairs(TempDir& dir, const std::map<std::string, Bytes>& files, const std::vector<Damage>& cases) {
  for (const auto& c : cases) {
    fs::remove_all(dir / "out");
    write_file(dir / "damaged.ozarn", c.image);
    auto r = run_ozarn({"-r", "--level", "0", "damaged.ozarn", "out"}, dir.path());
    EXPECT_EQ(r.status, 3) << c.name << "\n" << r.out << r.err;
    std::map<std::string, Bytes> expected;
    for (const auto& [p, d] : files)
      if (!c.lost.count(p)) expected[p] = d;
    const auto got = files_below(dir / "out");
    EXPECT_EQ(got.size(), expected.size()) << c.name << "\n" << r.out << r.err;
    for (const auto& [p, d] : got) {
      auto it = expected.find(p);
      EXPECT_TRUE(it != expected.end() && it->second == d) << c.name << ": wrong or extra file " << p << "\n"
                                                            << r.out << r.err;
    }
  }
}

// docs/b.bin and docs/report.txt of random bytes (the seed picks them); a
// first call also writes the archive old.ozarn of them.
void write_docs(TempDir& dir, uint32_t seed, bool archive_them) {
  if (archive_them) make_dir(dir / "docs");
  write_file(dir / "docs/b.bin", random_bytes(2000, seed));
  write_file(dir / "docs/report.txt", random_bytes(3000, seed + 1));
  if (archive_them) {
    ASSERT_EQ(run_ozarn({"-c", "docs", "old.ozarn"}, dir.path()).status, 0);
  }
}

// docs/z.ozarn is an older archive of the same tree, stored (its random
// files do not compress): its entries carry the same paths with older data.
TEST(SalvageResync, AnArchiveStoredInsideNeverTakesOver) {
  TempDir dir;
  write_docs(dir, 1, true);
  fs::rename(dir / "old.ozarn", dir / "docs/z.ozarn");
  write_docs(dir, 3, false);
  write_file(dir / "docs/zz.txt", random_bytes(500, 5));
  auto made = run_ozarn({"-c", "docs", "a.ozarn"}, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const auto files = files_below(dir.path());
  std::map<std::string, Bytes> archived;
  for (const auto& [p, d] : files)
    if (p.rfind("docs/", 0) == 0) archived[p] = d;
  const Bytes image = read_file(dir / "a.ozarn");
  const auto placed = placed_entries(image);
  const PlacedEntry& z = entry(placed, "docs/z.ozarn");
  const PlacedEntry& zz = entry(placed, "docs/zz.txt");
  ASSERT_GT(z.end - z.blob, fs::file_size(dir / "docs/z.ozarn")) << "stored, not compressed";

  auto fill = [&](Bytes img, uint64_t from, uint64_t to, uint8_t v) {
    std::fill(img.begin() + static_cast<long>(from), img.begin() + static_cast<long>(to), v);
    return img;
  };
  const Bytes header_gone = fill(image, z.header, z.blob, 0xff);
  // The inner archive's bytes damaged beyond repair and the next header
  // destroyed: the scan starts inside the stored archive.
  Bytes blob_and_next = fill(image, zz.header, zz.blob, 0xff);
  for (uint64_t at = z.blob + 3; at < z.end; at += 97) blob_and_next[at] ^= 0x5a;
  // Both headers around the stored archive destroyed.
  const Bytes both = fill(header_gone, zz.header, zz.header + 80, 0);
  expect_repairs(dir, archived,
                 {{"its header destroyed", header_gone, {"docs/z.ozarn"}},
                  {"its data and the next header destroyed", blob_and_next, {"docs/z.ozarn", "docs/zz.txt"}},
                  {"the headers before and after it destroyed", both, {"docs/z.ozarn", "docs/zz.txt"}}});
}

// docs/a.part holds the entries of an older archive without its archive
// header, cut inside its last blob (a piece of a split archive): the chain
// from its entries ends nowhere in particular.  Its old docs/b.bin may be
// written, but only into the lost-and-found directory: the real docs/b.bin
// keeps its path.
TEST(SalvageResync, APieceOfAnArchiveStoredInsideNeverDisplacesTheRealFiles) {
  TempDir dir;
  write_docs(dir, 21, true);
  const Bytes old = read_file(dir / "old.ozarn");
  const Bytes old_b = read_file(dir / "docs/b.bin");
  const PlacedEntry last = placed_entries(old).back();
  write_file(dir / "docs/a.part", Bytes(old.begin() + 16, old.begin() + static_cast<long>(last.blob + 500)));
  write_docs(dir, 23, false);
  ASSERT_EQ(run_ozarn({"-c", "-0", "docs", "a.ozarn"}, dir.path()).status, 0);  // a.part stored as it is
  Bytes image = read_file(dir / "a.ozarn");
  const auto placed = placed_entries(image);
  const PlacedEntry& part = entry(placed, "docs/a.part");
  std::fill(image.begin() + static_cast<long>(part.header), image.begin() + static_cast<long>(part.blob), 0xff);
  write_file(dir / "damaged.ozarn", image);

  auto r = run_ozarn({"-r", "--level", "0", "damaged.ozarn", "out"}, dir.path());
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const auto got = files_below(dir / "out");
  for (const char* p : {"docs/b.bin", "docs/report.txt"}) {
    auto it = got.find(p);
    EXPECT_TRUE(it != got.end() && it->second == read_file(dir / p)) << p << "\n" << r.out << r.err;
  }
  size_t lost = 0;
  for (const auto& [p, d] : got) {
    if (p == "docs/b.bin" || p == "docs/report.txt") continue;
    EXPECT_EQ(p.rfind("lost+found/", 0), 0u) << p;
    EXPECT_EQ(d, old_b) << p;
    ++lost;
  }
  EXPECT_LE(lost, 1u);
}

TEST(SalvageResync, BytesDeletedOrInsertedInsideAnEntryLoseOnlyThatEntry) {
  TempDir dir;
  make_dir(dir / "in");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i * 7) + " of a longer text file\n";
  std::map<std::string, Bytes> files;
  files["in/a.txt"] = Bytes(text.begin(), text.end());
  files["in/b.bin"] = random_bytes(5000, 7);
  files["in/c.txt"] = Bytes(text.begin(), text.begin() + 1500);
  files["in/d.bin"] = random_bytes(80, 8);
  for (const auto& [p, d] : files) write_file(dir / p, d);
  ASSERT_EQ(run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  const Bytes image = read_file(dir / "a.ozarn");
  const auto placed = placed_entries(image);
  const PlacedEntry& b = entry(placed, "in/b.bin");
  const PlacedEntry& c = entry(placed, "in/c.txt");

  auto erase = [&](const PlacedEntry& e, uint64_t at, uint64_t n) {
    Bytes img = image;
    img.erase(img.begin() + static_cast<long>(e.blob + at), img.begin() + static_cast<long>(e.blob + at + n));
    return img;
  };
  auto insert = [&](const PlacedEntry& e, uint64_t at, uint64_t n) {
    Bytes img = image;
    const Bytes junk = random_bytes(n, static_cast<uint32_t>(n));
    img.insert(img.begin() + static_cast<long>(e.blob + at), junk.begin(), junk.end());
    return img;
  };
  ASSERT_GT(b.end - b.blob, 4500u);
  expect_repairs(dir, files,
                 {{"100 bytes deleted", erase(b, 2000, 100), {"in/b.bin"}},
                  {"1 byte deleted", erase(b, 10, 1), {"in/b.bin"}},
                  {"4000 bytes deleted", erase(b, 300, 4000), {"in/b.bin"}},
                  {"the blob's last bytes deleted", erase(b, b.end - b.blob - 40, 40), {"in/b.bin"}},
                  {"deleted in a compressed entry", erase(c, 50, 100), {"in/c.txt"}},
                  {"100 bytes inserted", insert(b, 2000, 100), {"in/b.bin"}}});
}

}  // namespace
