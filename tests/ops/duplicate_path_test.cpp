// A writer stores each path once, so a second entry with a path already
// met is damage (a flipped bit in a stored name, which no check value
// covers): every reading mode reports it with status 3, -d never lets it
// replace the first one's file and -r writes it into the lost-and-found
// directory.  -a and -c given one path twice store it once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "support/support.h"

namespace {

using namespace ozarn_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(DuplicatePath, EveryReadingModeReportsIt) {
  TempDir dir;
  make_dir(dir / "d");
  for (int i = 1; i <= 3; ++i) write_file(dir / ("d/f" + std::to_string(i) + ".txt"), "contents of file " + std::to_string(i) + "\n");
  ASSERT_EQ(run_ozarn({"-c", "d", "a.ozarn"}, dir.path()).status, 0);
  Bytes image = read_file(dir / "a.ozarn");
  uint64_t f3 = 0;
  for (const auto& p : placed_entries(image))
    if (p.path == "d/f3.txt") f3 = p.header;
  ASSERT_GT(f3, 0u);
  image[f3 + 80 + 3] ^= 0x02;  // d/f3.txt -> d/f1.txt
  write_file(dir / "b.ozarn", image);
  const std::string msg = "ozarn: entry at offset " + std::to_string(f3) +
                          " repeats the path d/f1.txt of an earlier entry (a damaged name)\n";

  struct Mode {
    std::vector<std::string> args;
    std::string err;
    int status = 3;
  };
  const Mode modes[] = {
      {{"-l", "b.ozarn"}, msg},
      {{"-i", "b.ozarn"}, msg},
      {{"-tr", "b.ozarn"}, msg},
      {{"-t", "b.ozarn"}, msg},
      {{"-d", "-y", "b.ozarn", "x"}, msg},
      // Selectors that leave the second entry out see no damage.
      {{"-l", "b.ozarn", "d/f2.txt"}, "", 0},
      {{"-t", "b.ozarn", "d/f2.txt"}, "", 0},
      {{"-r", "b.ozarn", "out"},
       "ozarn: b.ozarn: entry at offset " +
           std::to_string(f3) +
           " repeats the path d/f1.txt of an earlier entry (a damaged name), written as lost+found/" +
           std::to_string(f3) + "\n"},
  };
  for (const auto& m : modes) {
    auto r = run_ozarn(m.args, dir.path());
    EXPECT_EQ(r.status, m.status) << m.args[0];
    EXPECT_EQ(r.err, m.err) << m.args[0];
  }
  EXPECT_EQ(read_file(dir / "x/d/f1.txt"), read_file(dir / "d/f1.txt"));
  EXPECT_FALSE(fs::exists(dir / "x/d/f3.txt"));
  EXPECT_EQ(read_file(dir / "out/d/f1.txt"), read_file(dir / "d/f1.txt"));
  EXPECT_EQ(read_file(dir / ("out/lost+found/" + std::to_string(f3))), read_file(dir / "d/f3.txt"));
  // The first entry of the two is the one -d and -r write, also when the
  // run asks for that path only.
  fs::remove_all(dir / "x");
  auto r = run_ozarn({"-d", "-y", "b.ozarn", "x", "d/f1.txt"}, dir.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(dir / "x/d/f1.txt"), read_file(dir / "d/f1.txt"));
}

TEST(DuplicatePath, OnePathGivenTwiceIsStoredOnce) {
  TempDir dir;
  make_dir(dir / "e");
  write_file(dir / "g", std::string("first g\n"));
  write_file(dir / "e/g", std::string("second g\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string kept;  // what g holds once extracted
  };
  const Case cases[] = {
      {"the same file twice", {"-a", "a.ozarn", "g", "g"}, "first g\n"},
      {"two files of one name", {"-a", "b.ozarn", "g", "e/g"}, "second g\n"},
      {"two files of one name, into an archive", {"-a", "b.ozarn", "e/g", "g"}, "first g\n"},
  };
  for (const auto& c : cases) {
    auto r = run_ozarn(c.args, dir.path());
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    const auto placed = placed_entries(read_file(dir / c.args[1]));
    ASSERT_EQ(placed.size(), 1u) << c.name;
    fs::remove_all(dir / "x");
    r = run_ozarn({"-d", c.args[1], "x"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(read_file(dir / "x/g"), Bytes(c.kept.begin(), c.kept.end())) << c.name;
  }
}

}  // namespace
