// The format recognisers against files made by the real tools, whose data
// sizes are known from the inputs; then the same files cut short or altered.
#include "packgauge/recognise.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/file.h"
#include "gauge_support.h"

namespace {

using gauge_test::sh;
using gauge_test::size_of;

ozarn::gauge::Recognition recognise_file(const std::string& path) {
  ozarn::File f = ozarn::open_file(path.c_str(), "rb");
  EXPECT_TRUE(f);
  return ozarn::gauge::recognise(f.get(), size_of(path));
}

struct Case {
  const char* name;
  const char* make;  // shell command writing "out" from the files a, b and the tree t/
  const char* format;
  const char* original;  // "a", "b", "a+b", "t" (bytes of the tree), "" for none
  std::optional<uint64_t> entries;
  bool note;             // the size is not exact or missing and the row says so
};

const Case CASES[] = {
    {"gzip", "gzip -c a > out", "gzip", "a", std::nullopt, true},
    {"xz", "xz -c a > out", "xz", "a", std::nullopt, false},
    {"xz blocks", "xz -T2 --block-size=7000 -c a > out", "xz", "a", std::nullopt, false},
    {"xz two streams, padding", "xz -c a > out && printf '\\0\\0\\0\\0' >> out && xz -c b >> out", "xz", "a+b",
     std::nullopt, false},
    {"xz, long padding", "xz -c a > out && head -c 200000 /dev/zero >> out", "xz", "a", std::nullopt, false},
    {"xz crc64 check, level 0", "xz -0 -C crc64 -c b > out", "xz", "b", std::nullopt, false},
    {"lzip", "lzip -c a > out", "lzip", "a", std::nullopt, false},
    {"lzip members", "lzip -b 100KiB -c a > out && lzip -c b >> out", "lzip", "a+b", std::nullopt, false},
    {"zstd from a file", "zstd -q -c a > out", "zstd", "a", std::nullopt, false},
    {"zstd from a pipe", "cat a | zstd -q -c > out", "zstd", "", std::nullopt, true},
    {"zstd two frames", "zstd -q -c a > out && zstd -q -19 --no-check -c b >> out", "zstd", "a+b", std::nullopt, false},
    {"bzip2", "bzip2 -c a > out", "bzip2", "", std::nullopt, true},
    {"zip", "zip -q -r out.zip t && mv out.zip out", "zip", "t", 9, false},
    {"zip stored", "zip -q -0 -r out.zip t && mv out.zip out", "zip", "t", 9, false},
    {"zip64", "zip -q -fz -r out.zip t && mv out.zip out", "zip", "t", 9, false},
    {"zip streamed", "cat a | zip -q - - > out", "zip", "a", 1, false},
    {"ozarn", "$OZARN -c t out > /dev/null", "ozarn", "t", 9, false},
    {"ozarn, no parity", "$OZARN -c -e 0 -0 t out > /dev/null", "ozarn", "t", 9, false},
    {"plain text", "cp a out", "", "", std::nullopt, false},
    {"tar", "tar -cf out t", "", "", std::nullopt, false},
};

class Recognise : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_bytes = gauge_test::make_tree(dir.path(), "t");  // 8 files and 1 directory below t/, t/ itself
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "record " + std::to_string(i * 7 % 1001) + "\n";
    ozarn_test::write_file(dir / "a", text);
    auto noise = ozarn_test::random_bytes(50000, 9);
    ozarn_test::write_file(dir / "b", noise);
  }
  uint64_t expected(const std::string& which) {
    if (which == "a") return size_of(dir / "a");
    if (which == "b") return size_of(dir / "b");
    if (which == "a+b") return size_of(dir / "a") + size_of(dir / "b");
    return tree_bytes;
  }
  void make(const Case& c) {
    std::remove((dir / "out").c_str());
    sh(dir.path(), std::string("OZARN=") + OZARN_BINARY + "; " + c.make);
  }
  ozarn_test::TempDir dir;
  uint64_t tree_bytes = 0;
};

TEST_F(Recognise, SizesFromTheFormatsOwnStructures) {
  SKIP_ON_WINDOWS("the host's gzip and other compressors");
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    make(c);
    auto r = recognise_file(dir / "out");
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.damage, "");
    if (*c.original) {
      ASSERT_TRUE(r.original.has_value());
      EXPECT_EQ(*r.original, expected(c.original));
    } else {
      EXPECT_FALSE(r.original.has_value());
    }
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_EQ(!r.note.empty(), c.note) << r.note;
  }
}

// Cut short anywhere, or with one byte changed in its size-bearing tail, a
// file either says what is wrong or is read without a wrong exact size.
TEST_F(Recognise, DamageIsReportedNotMisread) {
  for (const auto& c : CASES) {
    // Cut inside its padding, a padded stream is still whole.
    if (!*c.format || std::string(c.name).find("long padding") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    make(c);
    auto whole = ozarn_test::read_file(dir / "out");
    for (size_t cut : {size_t{1}, size_t{7}, whole.size() / 3, whole.size() / 2, whole.size() - 3, whole.size() - 1}) {
      SCOPED_TRACE(cut);
      ozarn_test::write_file(dir / "cut", std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
      auto r = recognise_file(dir / "cut");
      if (r.format.empty()) continue;  // too short to be recognised at all
      // gzip keeps its size in the last four bytes only, and bzip2 nowhere.
      if (r.format == "gzip" || r.format == "bzip2") continue;
      bool exact_and_wrong = r.damage.empty() && r.original && r.note.empty() && *r.original == expected(c.original);
      EXPECT_FALSE(exact_and_wrong && cut < whole.size()) << "a cut file read as whole";
      if (r.format != "zip") {
        EXPECT_NE(r.damage, "");
      }
    }
  }
}

TEST_F(Recognise, AlteredIndexTrailerOrDirectory) {
  struct {
    const char* make;
    size_t from_end;  // the byte changed, counted from the end
  } cases[] = {
      {"xz -c a > out", 14},                          // inside the index, before the footer
      {"xz -c a > out", 2},                           // the footer magic
      {"lzip -c a > out", 1},                         // the member size
      {"zip -q -r out.zip t && mv out.zip out", 3},   // the central directory offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    sh(dir.path(), c.make);
    auto data = ozarn_test::read_file(dir / "out");
    data[data.size() - c.from_end] ^= 0x40;
    ozarn_test::write_file(dir / "out", data);
    auto r = recognise_file(dir / "out");
    EXPECT_NE(r.damage, "");
    EXPECT_FALSE(r.original.has_value());
  }
}

}  // namespace
