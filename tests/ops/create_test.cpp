// Archive creation on real trees, checked by the independent archive checker
// (its own CRC-32, CRC-16, SHA-256 and bitwise parity, and the lzip tool).
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "common/file.h"
#include "format/container.h"
#include "ops/create.h"
#include "support/archive_check.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using namespace ozarn_test;

std::string text(size_t n, uint32_t seed) {
  static const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet\n", "archive ", "parity "};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 16) % 7];
  }
  s.resize(n);
  return s;
}

struct InDir {
  std::string old;
  explicit InDir(const std::string& d) {
    char buf[PATH_MAX];
    old = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(d.c_str()), 0);
  }
  ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

EncodeOptions with_t(int t, int pinned = 0) {
  EncodeOptions o;
  o.t = t;
  o.pinned = pinned ? bch_code_by_id(static_cast<uint32_t>(pinned)) : nullptr;
  return o;
}

Captured create(const std::vector<std::string>& inputs, const std::string& out, int level = 6,
                EncodeOptions opt = EncodeOptions(), OverwriteMode mode = OverwriteMode::force) {
  return capture([&] { return create_archive(inputs, out.empty() ? nullptr : out.c_str(), level, opt, mode); });
}

// A small real tree: text, noise, an empty file, nested and empty
// directories, and a file too large for one codeword of t = 8.
void build_tree(const TempDir& t) {
  make_dir(t / "tree");
  make_dir(t / "tree/docs");
  make_dir(t / "tree/docs/deep");
  make_dir(t / "tree/empty");
  write_file(t / "tree/readme.txt", text(20000, 1));
  write_file(t / "tree/docs/deep/notes.md", text(3000, 2));
  write_file(t / "tree/docs/noise.bin", random_bytes(5000, 3));
  write_file(t / "tree/docs/big.bin", random_bytes(600000, 4));
  write_file(t / "tree/zero", std::string());
  chmod((t / "tree/readme.txt").c_str(), 0640);
  chmod((t / "tree/docs").c_str(), 0750);
}

std::map<std::string, std::string> tree_files(const TempDir& t) {
  return {{"tree/readme.txt", t / "tree/readme.txt"},
          {"tree/docs/deep/notes.md", t / "tree/docs/deep/notes.md"},
          {"tree/docs/noise.bin", t / "tree/docs/noise.bin"},
          {"tree/docs/big.bin", t / "tree/docs/big.bin"},
          {"tree/zero", t / "tree/zero"}};
}

TEST(CreateArchive, RealTreeRoundTripsThroughTheIndependentChecker) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  TempDir t;
  build_tree(t);
  struct Case {
    const char* name;
    int level;
    int t;
    int pinned;
  } cases[] = {
      {"default", 6, 8, 0}, {"stored", 0, 8, 0}, {"level1_t1", 1, 1, 0}, {"level9_t32", 9, 32, 0},
      {"no_parity", 6, 0, 0}, {"pinned_without_t", 0, 0, 58}, {"pinned_small_code", 2, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = t / (std::string(c.name) + ".ozarn");
    Captured r = create({t / "tree"}, out, c.level, with_t(c.t, c.pinned));
    ASSERT_EQ(r.status, 0) << r.err;
    CheckedArchive a;
    ASSERT_EQ(check_archive(out, a), "");
    std::vector<std::string> paths;
    for (const CheckedEntry& e : a.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"tree/", "tree/docs/", "tree/docs/big.bin", "tree/docs/deep/",
                                                "tree/docs/deep/notes.md", "tree/docs/noise.bin", "tree/empty/",
                                                "tree/readme.txt", "tree/zero"}));
    auto files = tree_files(t);
    for (const CheckedEntry& e : a.entries) {
      struct stat st;
      std::string disk = e.path.back() == '/' ? t / e.path.substr(0, e.path.size() - 1) : files[e.path];
      ASSERT_EQ(stat(disk.c_str(), &st), 0) << e.path;
      EXPECT_EQ(e.mode, st.st_mode & 0xfff) << e.path;
      EXPECT_EQ(e.mtime, st.st_mtime) << e.path;
      if (e.flags & 0x02) {
        EXPECT_EQ(e.level, c.level) << e.path;  // directories carry the requested level
        continue;
      }
      EXPECT_EQ(e.data, read_file(disk)) << e.path;
      bool noise = e.path == "tree/docs/noise.bin" || e.path == "tree/docs/big.bin" || e.path == "tree/zero";
      EXPECT_EQ(e.level, noise ? 0 : c.level) << e.path;
      if (c.pinned) {
        EXPECT_EQ(e.code_id, c.pinned) << e.path;
      } else if (c.t == 0) {
        EXPECT_EQ(e.flags, 0) << e.path;
      } else {
        // The smallest code holding the payload in one codeword, else m = 22.
        const BchCode* want = bch_pick_code(e.payload_size, c.t);
        uint16_t id = want ? want->id : static_cast<uint16_t>(77 + std::countr_zero(static_cast<unsigned>(c.t)));
        EXPECT_EQ(e.code_id, id) << e.path;
      }
    }
    if (c.t == 8 && !c.pinned) {
      EXPECT_EQ(a.entries[2].code_id, 80);  // big.bin: several m = 22 codewords
      EXPECT_EQ(a.entries[8].code_id, 11);  // the empty file: parity of nothing
      EXPECT_EQ(a.entries[8].stored_size, 10u);
    }
  }
}

TEST(CreateArchive, LargeFilesAreStreamedWithTheSameDecisions) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  // Files above the streaming size (16 MiB) next to small ones: compressed
  // over many codewords, and incompressible (given up, stored from a second
  // reading), checked entry by entry by the independent checker.
  TempDir t;
  make_dir(t / "big");
  write_file(t / "big/a_text", text((16 << 20) + 1, 5));
  write_file(t / "big/b_noise", random_bytes((16 << 20) + 1, 6));
  write_file(t / "big/c_small", text(1000, 7));
  struct Case {
    const char* name;
    int level;
    int t;
  } cases[] = {{"level1_t1", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = t / (std::string(c.name) + ".ozarn");
    Captured r = create({t / "big"}, out, c.level, with_t(c.t));
    ASSERT_EQ(r.status, 0) << r.err;
    CheckedArchive a;
    ASSERT_EQ(check_archive(out, a), "");
    ASSERT_EQ(a.entries.size(), 4u);
    EXPECT_EQ(a.entries[1].data, read_file(t / "big/a_text"));
    EXPECT_EQ(a.entries[1].level, c.level);
    EXPECT_EQ(a.entries[2].data, read_file(t / "big/b_noise"));
    EXPECT_EQ(a.entries[2].level, 0);
    EXPECT_EQ(a.entries[3].data, read_file(t / "big/c_small"));
    for (size_t i = 1; i < 4; ++i) {
      const BchCode* want = bch_pick_code(a.entries[i].payload_size, c.t);
      uint16_t id = want ? want->id : static_cast<uint16_t>(77 + std::countr_zero(static_cast<unsigned>(c.t)));
      EXPECT_EQ(a.entries[i].code_id, id) << i;
    }
  }
}

TEST(CreateArchive, ProgressLinesAndSummary) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  TempDir t;
  make_dir(t / "photos");
  write_file(t / "photos/a.txt", text(4096, 5));
  write_file(t / "photos/empty", std::string());
  InDir in(t.path());
  Captured r = create({"photos/"}, "", 0, with_t(0));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "  photos/ (dir)\n"
            "  photos/a.txt  4.0 KiB -> 4.0 KiB (100.0%)\n"
            "  photos/empty  0 B -> 0 B (0.0%)\n"
            "ozarn: wrote photos.ozarn (3 entries, 4.0 KiB -> 4.0 KiB)\n");
  EXPECT_TRUE(file_exists(t / "photos.ozarn"));

  // Default names keep the input's directory part; a lone dot gives "..ozarn".
  r = create({"photos/a.txt"}, "", 6);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(t / "photos/a.txt.ozarn"));
  InDir in2(t / "photos");
  r = create({"."}, "", 6);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(t / "photos/..ozarn"));
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "photos/..ozarn", a), "");
  EXPECT_EQ(a.entries[0].path, "photos/");
}

TEST(CreateArchive, OutputThatIsTheInputIsRefusedUnderEverySpelling) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir t;
  make_dir(t / "d");
  write_file(t / "f", "precious");
  ASSERT_EQ(symlink("f", (t / "link").c_str()), 0);
  InDir in(t.path());
  for (const std::string& out : {std::string("f"), std::string("./f"), std::string("d/../f"), t / "f",
                                 std::string("link"), std::string(".//f")}) {
    Captured r = create({"f"}, out);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "ozarn: output would overwrite the input\n") << out;
    EXPECT_EQ(read_file(t / "f"), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'})) << out;
  }
  // The input spelt differently from the output, too.
  Captured r = create({"./link"}, t / "f");
  EXPECT_EQ(r.status, 1);

  // An output that is a link to a file inside the tree would truncate that file.
  write_file(t / "d/inside", "also precious");
  ASSERT_EQ(symlink("d/inside", (t / "alias.ozarn").c_str()), 0);
  ASSERT_EQ(link((t / "d/inside").c_str(), (t / "hard.ozarn").c_str()), 0);
  for (const char* out : {"alias.ozarn", "hard.ozarn"}) {
    r = create({"d"}, out);
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "ozarn: skipping " + t / "d/inside" + " (it is the output file)\n" +
                         "ozarn: output would overwrite the input\n")
        << out;
    EXPECT_EQ(read_file(t / "d/inside").size(), 13u) << out;
  }
}

TEST(CreateArchive, OldOutputInsideTheTreeIsSkipped) {
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/x", "x");
  write_file(t / "d/d.ozarn", "previous archive");
  InDir in(t.path());
  Captured r = create({"d"}, "./d/d.ozarn");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: skipping " + t / "d/d.ozarn" + " (it is the output file)\n");
  EXPECT_NE(r.out.find("ozarn: wrote ./d/d.ozarn (2 entries, 1 B -> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") [some files skipped]\n"), std::string::npos) << r.out;
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "d/d.ozarn", a), "");
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[1].path, "d/x");
}

TEST(CreateArchive, OverwritePolicy) {
  TempDir t;
  write_file(t / "in", "new");
  write_file(t / "out.ozarn", "keep me");
  Captured r = create({t / "in"}, t / "out.ozarn", 6, EncodeOptions(), OverwriteMode::no_clobber);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ozarn: " + t / "out.ozarn" + " exists, skipping (--no-clobber)\n");
  EXPECT_EQ(read_file(t / "out.ozarn").size(), 7u);
  r = create({t / "in"}, t / "out.ozarn", 6, EncodeOptions(), OverwriteMode::force);
  EXPECT_EQ(r.status, 0);
  CheckedArchive a;
  EXPECT_EQ(check_archive(t / "out.ozarn", a), "");
  // A directory in the way counts as existing too.
  make_dir(t / "dir.ozarn");
  r = create({t / "in"}, t / "dir.ozarn", 6, EncodeOptions(), OverwriteMode::no_clobber);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ozarn: " + t / "dir.ozarn" + " exists, skipping (--no-clobber)\n");
}

TEST(CreateArchive, BatchBoundariesDoNotShowInTheArchive) {
  SKIP_ON_WINDOWS("the host's lzip");
  // 530 files cross the 512-entry flush, three 12 MiB files the 32 MiB one;
  // every blob must equal the blob that the same file gets on its own.
  TempDir t;
  make_dir(t / "many");
  for (int i = 0; i < 530; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d", i);
    write_file(t / name, text(100 + static_cast<size_t>(i) * 7, static_cast<uint32_t>(i)));
  }
  make_dir(t / "large");
  for (int i = 0; i < 3; ++i)
    write_file(t / ("large/" + std::to_string(i)), random_bytes(12u << 20, static_cast<uint32_t>(100 + i)));
  for (const char* dir : {"many", "large"}) {
    SCOPED_TRACE(dir);
    // The large files are stored without parity, to keep the test quick.
    const bool many = std::string(dir) == "many";
    const int level = many ? 6 : 0;
    const EncodeOptions opt = with_t(many ? 1 : 0);
    Captured r = create({t / dir}, t / (std::string(dir) + ".ozarn"), level, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> whole = read_file(t / (std::string(dir) + ".ozarn"));
    CheckedArchive layout;
    // Header walk only (parity is checked elsewhere), via the checker's offsets.
    ASSERT_EQ(check_archive(t / (std::string(dir) + ".ozarn"), layout), "");
    for (size_t i = 1; i < layout.entries.size(); ++i) {
      const CheckedEntry& e = layout.entries[i];
      if (std::string(dir) == "many" && !(i < 4 || (i > 508 && i < 516) || i + 2 > layout.entries.size())) continue;
      std::string single = t / "single.ozarn";
      r = create({t / e.path}, single, level, opt);
      ASSERT_EQ(r.status, 0);
      std::vector<uint8_t> one = read_file(single);
      // In the single archive the entry is the first: header at 16, path = last component.
      size_t name_len = e.path.size() - e.path.rfind('/') - 1;
      size_t blob_at_whole = e.header_offset + 80 + e.path.size();
      size_t blob_at_one = 16 + 80 + name_len;
      ASSERT_EQ(one.size(), blob_at_one + e.stored_size + 2) << e.path;
      EXPECT_TRUE(std::equal(one.begin() + static_cast<long>(blob_at_one), one.end() - 2,
                             whole.begin() + static_cast<long>(blob_at_whole)))
          << e.path;
      // Header fields 2..75 other than the path length agree as well.
      EXPECT_TRUE(std::equal(one.begin() + 18, one.begin() + 16 + 76,
                             whole.begin() + static_cast<long>(e.header_offset) + 2))
          << e.path;
    }
  }
}

TEST(CreateArchive, FailuresDeleteThePartialOutput) {
  SKIP_ON_WINDOWS("a file-size limit");
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/a", random_bytes(300000, 1));
  write_file(t / "d/b", random_bytes(300000, 2));
  // The file system refuses to let the archive grow past 100 KB.
  Captured r = run_with_file_limit(100000, [&] {
    return create_archive({t / "d"}, (t / "d.ozarn").c_str(), 6, EncodeOptions(), OverwriteMode::force);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: write failed on " + t / "d.ozarn" + ": File too large\n");
  EXPECT_FALSE(file_exists(t / "d.ozarn"));

  // A file that vanishes between collection and reading.
  InputList list;
  Captured c = capture([&] { return collect_inputs({t / "d"}, nullptr, "the output file", list, nullptr); });
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(unlink((t / "d/b").c_str()), 0);
  File f = open_file((t / "w.ozarn").c_str(), "wb");
  uint64_t orig = 0, stored = 0;
  c = capture([&] { return write_entries(f.get(), list, 6, EncodeOptions(), &orig, &stored); });
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.err, "ozarn: cannot read " + t / "d/b" + ", aborting\n");
  EXPECT_EQ(orig, 300000u);  // d/a went out before the failure; the caller removes the archive
}

TEST(CreateArchive, FileGrownPastTheStreamingSizeSinceCollectionIsStreamed) {
  // Collected at 1,000 bytes, then grown past the streaming size (16 MiB)
  // before its turn: it is streamed, not read whole, and the entry holds
  // what the file holds when it is read, as for any other file.
  TempDir t;
  make_dir(t / "g");
  write_file(t / "g/a", text(1000, 11));
  write_file(t / "g/b", text(300, 12));
  InputList list;
  Captured c = capture([&] { return collect_inputs({t / "g"}, nullptr, "the output file", list, nullptr); });
  ASSERT_EQ(c.status, 0);
  write_file(t / "g/a", text((16 << 20) + 1, 13));
  const std::string out = t / "g.ozarn";
  {
    File f = open_file(out.c_str(), "wb");
    ASSERT_EQ(write_archive_header(f.get(), static_cast<uint32_t>(list.size()), ARCHIVE_VERSION), 0);
    uint64_t orig = 0, stored = 0;
    c = capture([&] { return write_entries(f.get(), list, 0, with_t(1), &orig, &stored); });
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(orig, (16u << 20) + 1 + 300);
    ASSERT_EQ(std::fwrite("\0\0", 1, 2, f.get()), 2u);
  }
  CheckedArchive a;
  ASSERT_EQ(check_archive(out, a), "");
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[1].data, read_file(t / "g/a"));
  EXPECT_EQ(a.entries[1].level, 0);
  EXPECT_EQ(a.entries[2].data, read_file(t / "g/b"));
}

TEST(ReadWholeFile, ReadsEverythingAndRefusesNonFiles) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir t;
  std::vector<uint8_t> data = random_bytes(200001, 8);
  write_file(t / "f", data);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_whole_file((t / "f").c_str(), got), 0);
  EXPECT_EQ(got, data);
  write_file(t / "e", std::string());
  ASSERT_EQ(read_whole_file((t / "e").c_str(), got), 0);
  EXPECT_TRUE(got.empty());
  // A limit: a file longer than it is not read (1, nothing kept).
  struct Limited {
    uint64_t limit;
    int status;
  } limited[] = {{200001, 0}, {200000, 1}, {0, 1}, {65536, 1}};
  for (const Limited& l : limited) {
    got.assign(3, 1);
    EXPECT_EQ(read_whole_file((t / "f").c_str(), got, l.limit), l.status) << l.limit;
    EXPECT_EQ(got, l.status == 0 ? data : std::vector<uint8_t>()) << l.limit;
  }
  write_file(t / "e", std::string());
  ASSERT_EQ(read_whole_file((t / "e").c_str(), got, 0), 0);
  ASSERT_EQ(mkfifo((t / "p").c_str(), 0644), 0);
  EXPECT_EQ(read_whole_file((t / "p").c_str(), got), -1);  // never blocks on a pipe
  EXPECT_EQ(read_whole_file((t / "missing").c_str(), got), -1);
}

}  // namespace

namespace {

TEST(CreateCommand, AsUsersRunIt) {
  TempDir t;
  write_file(t / "f", "precious");
  make_dir(t / "d");
  // The output spelt as another name of the input: refused before anything is touched.
  for (const char* out : {"./f", "d/../f", "f"}) {
    RunResult r = run_ozarn({"-c", "-y", "f", out}, t.path());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "ozarn: output would overwrite the input\n") << out;
    EXPECT_EQ(r.out, "") << out;
  }
  EXPECT_EQ(read_file(t / "f").size(), 8u);

  // The overwrite question: y goes ahead; n, an empty line and no answer leave the file.
  RunResult r = run_ozarn({"-c", "f"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  f  8 B -> 18 B (225.0%)\nozarn: wrote f.ozarn (1 entries, 8 B -> 18 B)\n");
  std::vector<uint8_t> first = read_file(t / "f.ozarn");
  for (const char* answer : {"n\n", "\n", ""}) {
    r = run_ozarn({"-c", "f"}, t.path(), answer);
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_EQ(r.err, "ozarn: f.ozarn exists. Overwrite? [y/N] ") << answer;
    EXPECT_EQ(r.out, "") << answer;
  }
  write_file(t / "f", "changed");
  r = run_ozarn({"-c", "f"}, t.path(), "Yes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(read_file(t / "f.ozarn"), first);
  r = run_ozarn({"-c", "-n", "f"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ozarn: f.ozarn exists, skipping (--no-clobber)\n");
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "f.ozarn", a), "");
  EXPECT_EQ(std::string(a.entries[0].data.begin(), a.entries[0].data.end()), "changed");
}

// An address-space limit makes the blob allocation fail: the run ends with
// "out of memory" and status 2, and no partial archive stays behind.
TEST(CreateCommand, OutOfMemoryLeavesNoPartialArchive) {
  SKIP_ON_WINDOWS("limits set through sh and ulimit");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit allows";
#else
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit allows";
#endif
#endif
  // Files above the streaming size need little memory whatever their
  // size; files below it are encoded whole, several at once.
  TempDir t;
  make_dir(t / "big");
  for (int i = 0; i < 6; ++i) write_file(t / ("big/f" + std::to_string(i)), std::vector<uint8_t>(15000000, 0));
  RunResult r = run_program("sh", {"-c", "ulimit -v 150000; exec \"$0\" -c -0 big big.ozarn", ozarn_binary()},
                            t.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: out of memory\n");
  EXPECT_FALSE(file_exists(t / "big.ozarn"));
#endif
}

}  // namespace

namespace {

// The old archive stays whole and in place until the new one is complete;
// outputs that are no regular file are never touched; a symbolic link is
// written through to its file.
TEST(CreateCommand, OldArchiveStaysUntilTheNewOneIsComplete) {
  SKIP_ON_WINDOWS("limits set through sh and ulimit");
  TempDir t;
  write_file(t / "f", random_bytes(200000, 3));
  ASSERT_EQ(run_ozarn({"-c", "-0", "f", "a.ozarn"}, t.path()).status, 0);
  const std::vector<uint8_t> before = read_file(t / "a.ozarn");
  write_file(t / "g", random_bytes(400000, 4));
  // A file-size limit (in 512-byte blocks) stands in for a full disk.
  RunResult r = run_program("sh", {"-c", "ulimit -f 500; exec \"$0\" -c -y -0 g a.ozarn", ozarn_binary()}, t.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: write failed on a.ozarn: File too large\n");
  EXPECT_EQ(read_file(t / "a.ozarn"), before);
  EXPECT_TRUE(temp_files(t.path()).empty());

  // The replacement keeps the old archive's permission bits.
  ASSERT_EQ(chmod((t / "a.ozarn").c_str(), 0640), 0);
  r = run_ozarn({"-c", "-y", "-0", "g", "a.ozarn"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((t / "a.ozarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "a.ozarn", a), "");
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].data, read_file(t / "g"));

  // Through a link: the link stays, its file gets the new archive.
  ASSERT_EQ(symlink("a.ozarn", (t / "link.ozarn").c_str()), 0);
  r = run_ozarn({"-c", "-y", "-0", "f", "link.ozarn"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat((t / "link.ozarn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(t / "a.ozarn"), before);
}

TEST(CreateCommand, OutputThatIsNoRegularFileIsRefused) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir t;
  write_file(t / "f", "x");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", (t / "to-fifo").c_str()), 0);
  for (const char* out : {"fifo", "to-fifo"}) {
    RunResult r = run_ozarn({"-c", "-y", "f", out}, t.path());
    EXPECT_EQ(r.status, 2) << out;
    EXPECT_EQ(r.err, std::string("ozarn: ") + out + " exists and is not a regular file; not overwritten\n");
    EXPECT_EQ(r.out, "");
  }
  struct stat st;
  ASSERT_EQ(lstat((t / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(temp_files(t.path()).empty());
  // Links that end nowhere are left as they are.
  ASSERT_EQ(symlink("loop2", (t / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (t / "loop2").c_str()), 0);
  RunResult loop = run_ozarn({"-c", "-y", "f", "loop1"}, t.path());
  EXPECT_EQ(loop.status, 2);
  EXPECT_EQ(loop.err, "ozarn: cannot create loop1: Too many levels of symbolic links\n");
  ASSERT_EQ(lstat((t / "loop1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A directory keeps its old message.
  make_dir(t / "dir");
  RunResult r = run_ozarn({"-c", "-y", "f", "dir"}, t.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot create dir: Is a directory\n");
}

}  // namespace
