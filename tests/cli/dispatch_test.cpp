// The command line hands the right values to the operations: checked on the
// archives and folders the real operations leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "format/container.h"
#include "support/support.h"

namespace {

using ozarn_test::RunResult;
using ozarn_test::TempDir;

struct Entry {
  std::string path;
  int level;
  int flags;
  int code_id;
};

// Walks the archive header by header and returns what it gathered. An archive that cannot be
// opened gives an empty list, so callers check the size or a status before relying on the
// contents.
std::vector<Entry> entries_of(const std::string& archive) {
  std::vector<Entry> v;
  ozarn::File f;
  uint32_t count = 0;
  uint64_t size = 0;
  if (ozarn::open_archive(archive.c_str(), f, &count, &size) != 0) return v;
  ozarn::EntryRecord r;
  while (ozarn::read_entry_header(f.get(), r) == 0) {
    v.push_back({r.path, r.level, r.flags, r.code_id()});
    // The stored data follows its header, so it has to be skipped before the next header can be
    // read.
    if (ozarn::file_skip(f.get(), static_cast<int64_t>(r.stored_size)) != 0) break;
  }
  return v;
}

// A small tree: in/ with a text file big enough to compress, and in/sub/.
void make_tree(const TempDir& dir, const std::string& name = "in") {
  ozarn_test::make_dir(dir / (name + "/sub"));
  std::string text;
  // The digit cycles through 0 to 6, giving 200 lines of 28 bytes, 5600 bytes in all, that repeat
  // every seven lines.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 7) + " of a repetitive text\n";
  ozarn_test::write_file(dir / (name + "/a.txt"), text);
  ozarn_test::write_file(dir / (name + "/sub/b.bin"), ozarn_test::random_bytes(3000, 1));
}

// Each row is one command line and what its archive must record. Without options the level is 6
// and t is 8; -e5 gives t 16 and --ecc 7 gives t 32. The rows also mix attached, separate and "="
// spellings, and options before and after the mode.
TEST(Dispatch, CreateReceivesLevelAndCodeChoice) {
  TempDir dir;
  make_tree(dir);
  struct Case {
    std::vector<std::string> args;
    int dir_level;  // directories record the requested level
    int t;          // t of every file's code; 0 = no parity
    int pinned;     // code id every file must carry, or 0
  } cases[] = {
      {{"-c", "in", "default.ozarn"}, 6, 8, 0},
      {{"-9", "-c", "in", "nine.ozarn"}, 9, 8, 0},
      {{"-c", "-e", "0", "in", "e0.ozarn"}, 6, 0, 0},
      {{"-c", "-e5", "in", "e5.ozarn"}, 6, 16, 0},
      {{"-c", "--ecc", "7", "-3", "in", "e7.ozarn"}, 3, 32, 0},
      {{"-c", "poly=003a", "in", "p.ozarn"}, 6, 32, 58},
      {{"-c", "-e", "0", "--poly=0x0a", "in", "p10.ozarn"}, 6, -1, 10},
  };
  for (const auto& c : cases) {
    RunResult r = ozarn_test::run_ozarn(c.args, dir.path());
    // The archive name is the last argument of every row, so it also serves to find the result.
    const std::string archive = dir / c.args.back();
    ASSERT_EQ(r.status, 0) << archive << "\n" << r.err;
    auto entries = entries_of(archive);
    // Four entries: the folders in and in/sub, and the files a.txt and b.bin.
    ASSERT_EQ(entries.size(), 4u) << archive;
    for (const auto& e : entries) {
      // Directories are checked for the level only; the parity checks below apply to files.
      if (e.flags & ozarn::ENTRY_FLAG_DIRECTORY) {
        EXPECT_EQ(e.level, c.dir_level) << archive << " " << e.path;
        continue;
      }
      // Tested before t, so the t column of a pinned row is not looked at; the -1 in the last row
      // relies on this. That row also shows a pinned code winning over -e 0: 0x0a is 10.
      if (c.pinned) {
        EXPECT_EQ(e.code_id, c.pinned) << archive << " " << e.path;
      } else if (c.t == 0) {
        EXPECT_EQ(e.flags & ozarn::ENTRY_FLAG_BCH, 0) << archive << " " << e.path;
      } else {
        // The entry stores only the id of its code, so t has to come from the catalogue.
        const ozarn::BchCode* code = ozarn::bch_code_by_id(static_cast<uint32_t>(e.code_id));
        ASSERT_NE(code, nullptr) << archive << " " << e.path;
        EXPECT_EQ(code->t, c.t) << archive << " " << e.path;
      }
    }
  }
  // The text compresses at the level asked for; -0 stores it.
  RunResult r = ozarn_test::run_ozarn({"-c", "-0", "in", "stored.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0);
  for (const auto& e : entries_of(dir / "stored.ozarn")) EXPECT_EQ(e.level, 0) << e.path;
  // nine.ozarn is still in the folder from the loop above. Only the repetitive text is held to
  // level 9; b.bin is random bytes and is left out of the check.
  for (const auto& e : entries_of(dir / "nine.ozarn")) {
    if (e.path == "in/a.txt") {
      EXPECT_EQ(e.level, 9);
    }
  }
}

// With no archive name given, it is made from the input's name: "in/" loses its slash and becomes
// in.ozarn.
TEST(Dispatch, CreatePositionals) {
  TempDir dir;
  make_tree(dir);
  make_tree(dir, "-weird-name");
  RunResult r = ozarn_test::run_ozarn({"-c", "in/"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ozarn_test::file_exists(dir / "in.ozarn"));
  // Without "--" the leading dash would make the folder's name look like an option.
  r = ozarn_test::run_ozarn({"-c", "--", "-weird-name"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ozarn_test::file_exists(dir / "-weird-name.ozarn"));
  // The folder itself is the first entry, recorded with a trailing slash.
  EXPECT_EQ(entries_of(dir / "-weird-name.ozarn").front().path, "-weird-name/");
}

TEST(Dispatch, AppendTakesArchiveThenInputs) {
  TempDir dir;
  make_tree(dir);
  ozarn_test::write_file(dir / "x.txt", std::string("extra"));
  ozarn_test::write_file(dir / "y.txt", std::string("more"));
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  // The -e 0 and -2 belong to this run alone: the two new files get no parity, while the entries
  // already in the archive keep theirs.
  RunResult r = ozarn_test::run_ozarn({"-a", "-e", "0", "-2", "a.ozarn", "x.txt", "y.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto entries = entries_of(dir / "a.ozarn");
  // The four entries of the tree plus the two appended files.
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& e : entries) {
    if (e.path == "x.txt" || e.path == "y.txt") {
      EXPECT_EQ(e.flags & ozarn::ENTRY_FLAG_BCH, 0) << e.path;
    } else {
      // Either bit is enough, as the older entries are files with parity or directories.
      EXPECT_NE(e.flags & (ozarn::ENTRY_FLAG_BCH | ozarn::ENTRY_FLAG_DIRECTORY), 0) << e.path;
    }
  }
}

// Later mode wins; extraction takes archive, destination, then selectors.
TEST(Dispatch, ExtractPositionals) {
  TempDir dir;
  make_tree(dir);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  const auto text = ozarn_test::read_file(dir / "in/a.txt");

  RunResult r = ozarn_test::run_ozarn({"-c", "-d", "a.ozarn", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ozarn_test::read_file(dir / "out/in/a.txt"), text);
  // "out" was taken as the destination folder and not as the name of an archive to create.
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out.ozarn"));

  ozarn_test::make_dir(dir / "here");
  // With no destination the files land in the current folder, so the run starts in here/ and names
  // the archive by its path from outside.
  r = ozarn_test::run_ozarn({"-d", dir / "a.ozarn"}, dir / "here");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ozarn_test::read_file(dir / "here/in/a.txt"), text);

  // The first name after the archive is the destination, the rest are selectors. A folder selects
  // what lies below it, and a selector that matches nothing does no harm while another one
  // matches.
  r = ozarn_test::run_ozarn({"-d", "a.ozarn", "part", "in/sub", "nothing/else"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ozarn_test::file_exists(dir / "part/in/sub/b.bin"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "part/in/a.txt"));
}

// Selectors and date filters reach the reading modes; "ratio" past the first
// argument is an ordinary name.
TEST(Dispatch, ReadingModesGetSelectorsAndFilters) {
  TempDir dir;
  make_tree(dir);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  // The wording follows which kinds of filter were given, not which one excluded the entries: the
  // new files pass -datestart 2000-01-01, yet together with "zzz" the message names both.
  const std::string both = "no entries match the given selector(s) and date filter(s)\n";
  const std::string sel = "no entries match the given selector(s)\n";
  const std::string dates = "no entries match the given date filter(s)\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-t", "a.ozarn", "zzz"}, sel},
      {{"-t", "a.ozarn", "-year", "1999"}, dates},
      {{"-l", "a.ozarn", "zzz", "-datestart", "2000-01-01"}, both},
      {{"-i", "a.ozarn", "-dateend", "1999-12-31"}, dates},
      {{"-tr", "a.ozarn", "in/zzz"}, sel},
      {{"-d", "a.ozarn", "out", "zzz", "-year=2000"}, both},
  };
  for (const auto& c : cases) {
    RunResult r = ozarn_test::run_ozarn(c.args, dir.path());
    // Finding no match is reported on standard output and still counts as success.
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.args[0] << ": " << r.out;
  }
  for (const char* mode : {"-l", "-t", "-i", "-tr"}) {
    RunResult r = ozarn_test::run_ozarn({mode, "a.ozarn", "in/sub"}, dir.path());
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.out.find("no entries match"), std::string::npos) << mode;
    // a.txt lies outside in/sub, so its name in the output would mean that the selector was not
    // applied.
    EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << mode << ": " << r.out;
  }
  // Here "ratio" follows the mode, so it is taken as the archive to open, and the failure gives
  // status 2.
  RunResult r = ozarn_test::run_ozarn({"-l", "ratio"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot open ratio: No such file or directory\n");
}

TEST(Dispatch, RepairOutputDirectory) {
  TempDir dir;
  make_tree(dir);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  // Both ways of naming the output folder are used at once; the positional y wins and x is not
  // even created.
  RunResult r = ozarn_test::run_ozarn({"-r", "-o", "x", "a.ozarn", "y"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ozarn_test::read_file(dir / "y/in/a.txt"), ozarn_test::read_file(dir / "in/a.txt"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "x"));
  // --output may come before the mode, and --entry narrows the repair to one file.
  r = ozarn_test::run_ozarn({"--output", "x", "-r", "a.ozarn", "--entry", "in/sub/b.bin", "--level=0"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ozarn_test::file_exists(dir / "x/in/sub/b.bin"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "x/in/a.txt"));
  // With no folder named, the output goes to repaired/ in the current folder.
  r = ozarn_test::run_ozarn({"-r", "a.ozarn"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ozarn_test::file_exists(dir / "repaired/in/a.txt"));
}

// --gpu without a device warns once and writes the same bytes as --cpu.
TEST(Dispatch, GpuFallbackWritesIdenticalArchives) {
  TempDir dir;
  make_tree(dir);
  RunResult g = ozarn_test::run_ozarn({"--gpu", "-c", "in", "g.ozarn"}, dir.path());
  // Both runs read the same untouched tree, so names, times and contents agree and any difference
  // in the bytes would come from the choice of device.
  RunResult c = ozarn_test::run_ozarn({"--cpu", "-c", "in", "c.ozarn"}, dir.path());
  ASSERT_EQ(g.status, 0);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(g.err, "ozarn: warning: --gpu requested but no CUDA device available; falling back to CPU\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(ozarn_test::read_file(dir / "g.ozarn"), ozarn_test::read_file(dir / "c.ozarn"));
}

}  // namespace
