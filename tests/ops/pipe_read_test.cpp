// The reading modes on the archive "-": standard input through real pipes
// (cat into the program, a FIFO through a shell), against the same modes on
// the archive file and against the files archived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

using ozarn_test::RunResult;
using ozarn_test::TempDir;

#ifndef _WIN32
// A shell command, with $OZ the program.
RunResult sh(const std::string& command, const TempDir& dir) {
  return ozarn_test::run_program("sh", {"-c", command}, dir.path(), "", {"OZ=" + ozarn_test::ozarn_binary()});
}

// Small files, a folder, and (big > 0) one file of about big bytes, large
// enough to be decoded in pieces, and (stored) held past the memory bound
// of the pipe.
void make_tree(const TempDir& dir, size_t big_size) {
  ozarn_test::make_dir(dir / "t");
  ozarn_test::make_dir(dir / "t/sub");
  ozarn_test::make_dir(dir / "t/empty");
  for (int i = 0; i < 12; ++i)
    ozarn_test::write_file(dir / ("t/sub/f" + std::to_string(i)), ozarn_test::text_bytes(300 + 997 * i, i));
  if (big_size == 0) return;
  std::vector<uint8_t> big = ozarn_test::random_bytes(big_size / 4, 3);
  const std::vector<uint8_t> text = ozarn_test::text_bytes(big_size - big.size(), 4);
  big.insert(big.end(), text.begin(), text.end());
  ozarn_test::write_file(dir / "t/big.bin", big);
}

std::string replaced(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) out += s.substr(at, hit - at) + to;
  return out + s.substr(at);
}

// A mode on the file and through cat: the same lines, messages and status
// (the archive is named "-" in what the pipe prints).
void expect_same(const TempDir& dir, const std::string& mode, const std::string& archive, const std::string& what) {
  RunResult file = sh("\"$OZ\" " + mode + " " + archive, dir);
  RunResult pipe = sh("cat " + archive + " | \"$OZ\" " + mode + " -", dir);
  EXPECT_EQ(pipe.status, file.status) << what << " " << mode << "\n" << pipe.err << file.err;
  EXPECT_EQ(pipe.out, replaced(file.out, archive, "-")) << what << " " << mode;
  EXPECT_EQ(pipe.err, replaced(file.err, archive, "-")) << what << " " << mode;
}
#endif

TEST(PipeRead, EveryReadingModeAsOnTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX shell pipes";
#else
  TempDir dir;
  make_tree(dir, 6u << 20);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "-1", "t", "a.ozarn"}, dir.path()).status, 0);
  for (const char* mode : {"-t", "-l", "-i", "-tr", "-l t/sub/f3", "-t --exclude 'f1*'"}) expect_same(dir, mode, "a.ozarn", "intact");

  // Through a FIFO the shell fills.
  RunResult file = sh("\"$OZ\" -t a.ozarn", dir);
  RunResult fifo = sh("mkfifo f && { cat a.ozarn > f & \"$OZ\" -t - < f; s=$?; wait; exit $s; }", dir);
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(fifo.out, file.out);
#endif
}

TEST(PipeRead, ExtractsTheFilesArchived) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX shell pipes";
#else
  TempDir dir;
  make_tree(dir, 10u << 20);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "-0", "t", "a.ozarn"}, dir.path()).status, 0);
  RunResult r = sh("cat a.ozarn | \"$OZ\" -d - out && mkfifo f && { cat a.ozarn > f & \"$OZ\" -d - fifo < f; }", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string out : {"out/", "fifo/"}) {
    std::vector<std::string> names{"t/big.bin"};
    for (int i = 0; i < 12; ++i) names.push_back(std::string("t/sub/f").append(std::to_string(i)));
    for (const std::string& name : names)
      EXPECT_EQ(ozarn_test::read_file(dir / (out + name)), ozarn_test::read_file(dir / name)) << out << name;
    EXPECT_TRUE(ozarn_test::file_exists(dir / (out + "t/empty")));
  }
#endif
}

TEST(PipeRead, DamagedArchivesReadAsOnTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX shell pipes";
#else
  TempDir dir;
  make_tree(dir, 5u << 20);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "-0", "t", "a.ozarn"}, dir.path()).status, 0);
  const std::vector<uint8_t> a = ozarn_test::read_file(dir / "a.ozarn");
  const size_t n = a.size();
  struct Damage {
    const char* what;
    size_t cut;           // bytes kept (n: all)
    size_t at, len;       // zeroed span (len 0: none)
    size_t flip;          // a flipped bit's byte (0: none)
    const char* trailer;  // bytes added at the end
  };
  const Damage cases[] = {
      {"cut in the archive header", 9, 0, 0, 0, ""},
      {"cut in the first entry header", 40, 0, 0, 0, ""},
      {"cut in the middle", n / 2, 0, 0, 0, ""},
      {"cut before the marker", n - 2, 0, 0, 0, ""},
      {"cut in the marker", n - 1, 0, 0, 0, ""},
      {"trailing bytes", n, 0, 0, 0, "more"},
      {"a second archive after the marker", n, 0, 0, 0, "SELF"},
      {"a path length zeroed", n, 16, 2, 0, ""},
      {"a zeroed run", n, n / 3, 3000, 0, ""},
      {"a flipped bit", n, 0, 0, n / 2, ""},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> b(a.begin(), a.begin() + static_cast<long>(d.cut));
    for (size_t i = d.at; i < d.at + d.len && i < b.size(); ++i) b[i] = 0;
    if (d.flip) b[d.flip] ^= 0x10;
    const std::string trailer = d.trailer;
    if (trailer == "SELF")
      b.insert(b.end(), a.begin(), a.end());
    else
      b.insert(b.end(), trailer.begin(), trailer.end());
    ozarn_test::write_file(dir / "d.ozarn", b);
    for (const char* mode : {"-t", "-l", "-i"}) expect_same(dir, mode, "d.ozarn", d.what);
    // -d as on the file: the same status and messages, the same files.
    RunResult file = sh("\"$OZ\" -d d.ozarn fo", dir);
    RunResult pipe = sh("cat d.ozarn | \"$OZ\" -d - po", dir);
    EXPECT_EQ(pipe.status, file.status) << d.what;
    EXPECT_EQ(pipe.err, replaced(file.err, "d.ozarn", "-")) << d.what;
    RunResult same = sh("[ ! -e fo ] && [ ! -e po ] || diff -r fo po", dir);
    EXPECT_EQ(same.status, 0) << d.what << same.out;
    sh("rm -rf fo po", dir);
  }
#endif
}

// A record beside a file named "-" is never looked at, and nothing is
// written there.
TEST(PipeRead, NoRecordIsConsulted) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX shell pipes";
#else
  TempDir dir;
  make_tree(dir, 0);
  ASSERT_EQ(ozarn_test::run_ozarn({"-c", "t", "a.ozarn"}, dir.path()).status, 0);
  ozarn_test::write_file(dir / "-.ozrec", std::string("not a record"));
  RunResult r = sh("cat a.ozarn | \"$OZ\" -t -", dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(ozarn_test::file_exists(dir / "-"));
#endif
}

}  // namespace
