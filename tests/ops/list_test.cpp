// Listing, inspection and the tree view: formatting helpers, the tree, and
// the exact output of -l, -i and -tr on archives.
#include <gtest/gtest.h>
#include <fcntl.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <termios.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/diag.h"
#include "ops/list.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

TEST(ListFormat, MtimeInUtc) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1709210096, "2024-02-29 12:34:56 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {-1, "-"},
      {INT64_MIN, "-"},
      {INT64_MAX, "-"},
  };
  for (const auto& c : cases) {
    char buf[32];
    ozarn::format_mtime_utc(c.t, buf);
    EXPECT_STREQ(buf, c.text) << c.t;
  }
}

TEST(ListFormat, SymbolicModes) {
  struct Case {
    bool dir;
    uint32_t mode;
    const char* text;
  } cases[] = {
      {false, 0644, "-rw-r--r--"}, {true, 0755, "drwxr-xr-x"},  {false, 04755, "-rwsr-xr-x"},
      {false, 04644, "-rwSr--r--"}, {false, 02755, "-rwxr-sr-x"}, {false, 02745, "-rwxr-Sr-x"},
      {true, 01777, "drwxrwxrwt"},  {true, 01776, "drwxrwxrwT"},  {false, 0, "----------"},
      {false, 07777, "-rwsrwsrwt"}, {false, 07000, "---S--S--T"},
  };
  for (const auto& c : cases) {
    char buf[11];
    ozarn::format_mode_symbolic(c.dir, c.mode, buf);
    EXPECT_STREQ(buf, c.text) << std::oct << c.mode;
  }
}

std::string print_tree(const ozarn::TreeNode& root) {
  ozarn_test::CaptureStreams cap;
  ozarn::tree_print(root, "");
  return cap.out();
}

TEST(Tree, ChildrenSortedByByteAndConnectors) {
  ozarn::TreeNode root;
  auto& docs = ozarn::tree_child(root, "docs", true, 0);
  ozarn::tree_child(docs, "b.txt", false, 2048);
  ozarn::tree_child(docs, "B.txt", false, 5);
  auto& sub = ozarn::tree_child(docs, "sub", true, 0);
  ozarn::tree_child(sub, "deep.bin", false, 1536);
  ozarn::tree_child(root, "a", false, 0);
  ozarn::tree_child(root, "\xc3\xa9t\xc3\xa9", true, 0);  // UTF-8 sorts after ASCII
  EXPECT_EQ(print_tree(root),
            "├── a (0 B)\n"
            "├── docs/\n"
            "│   ├── B.txt (5 B)\n"
            "│   ├── b.txt (2.0 KiB)\n"
            "│   └── sub/\n"
            "│       └── deep.bin (1.5 KiB)\n"
            "└── \xc3\xa9t\xc3\xa9/\n");
  uint32_t d = 0, f = 0;
  ozarn::tree_count(root, &d, &f);
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(f, 4u);
}

TEST(Tree, SecondRequestsForTheSameName) {
  ozarn::TreeNode root;
  auto& first = ozarn::tree_child(root, "x", false, 10);
  // A second file keeps the first size; a directory request turns it into a directory.
  EXPECT_EQ(&ozarn::tree_child(root, "x", false, 99), &first);
  EXPECT_EQ(first.size, 10u);
  EXPECT_FALSE(first.is_directory);
  EXPECT_EQ(&ozarn::tree_child(root, "x", true, 0), &first);
  EXPECT_TRUE(first.is_directory);
  EXPECT_EQ(first.size, 0u);
  // A file request never turns a directory back into a file.
  ozarn::tree_child(root, "x", false, 7);
  EXPECT_TRUE(first.is_directory);
  EXPECT_EQ(root.children.size(), 1u);
}

TEST(Tree, VeryDeepTreeIsPrintedAndFreedWithoutDeepRecursion) {
  // A stored path may hold 32767 components; the prefix is cut at 4095
  // bytes and nothing may recurse once per level.
  const int depth = 32767;
  std::string out;
  {
    ozarn::TreeNode root;
    ozarn::TreeNode* n = &root;
    for (int i = 0; i < depth - 1; ++i) n = &ozarn::tree_child(*n, "a", true, 0);
    ozarn::tree_child(*n, "f", false, 1);
    uint32_t d = 0, f = 0;
    ozarn::tree_count(root, &d, &f);
    EXPECT_EQ(d, static_cast<uint32_t>(depth - 1));
    EXPECT_EQ(f, 1u);
    out = print_tree(root);
  }
  size_t lines = 0, longest = 0, start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\n') continue;
    ++lines;
    longest = std::max(longest, i - start);
    start = i + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(depth));
  EXPECT_LE(longest, 4095u + std::strlen("└── ") + std::strlen("f (1 B)"));
  const std::string tail = "└── f (1 B)\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}


// -l, -i and -tr on one small archive, compared with text written out here.
class ListOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ozarn::set_program_name("ozarn");
    using ozarn_test::bytes_of;
    auto script = ozarn_test::file_entry("docs/run.sh", bytes_of("#!/bin/sh\n"), 04755, 8);
    auto second = ozarn_test::file_entry("docs2/b.txt", bytes_of("second file\n"), 0600, 0);
    second.mtime = 1709210096;  // 2024-02-29 12:34:56 UTC
    entries = {ozarn_test::dir_entry("docs/", 0755), ozarn_test::file_entry("docs/a.txt", bytes_of("hello"), 0644, 0),
               script, second, ozarn_test::dir_entry("tmp/", 01777)};
    built = ozarn_test::build_archive(archive(), entries);
  }
  std::string archive() const { return dir / "a.ozarn"; }

  struct Result {
    int status;
    std::string out, err;
  };
  template <class Op>
  Result run(Op op, const std::string& path, const std::vector<std::string>& sel = {},
             const ozarn::DateFilter* filter = nullptr) {
    ozarn_test::CaptureStreams cap;
    int st = op(path.c_str(), sel, filter, nullptr);
    return {st, cap.out(), cap.err()};
  }

  ozarn_test::TempDir dir;
  std::vector<ozarn_test::TestEntry> entries;
  std::vector<ozarn_test::BuiltEntry> built;
};

constexpr const char* LIST_HEAD =
    "path                                         original       stored  lvl ecc       crc16\n";
constexpr const char* INSPECT_HEAD =
    "path                                     type       perm symbolic    mtime (UTC)              original       "
    "stored  lvl ecc       crc16\n";

TEST_F(ListOutput, ListRowsAndSummary) {
  // The script gets the t = 8 code of m = 10, the smallest field with
  // 8·m·t <= 2^m - 1 (id 11 after the codes of m = 7, 8 and 9 and the
  // smaller t of m = 10): 10 data bytes and 10 parity bytes.
  ASSERT_EQ(built[2].rec.code_id(), 0x000b);
  auto r = run(ozarn::list_archive, archive());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(LIST_HEAD) +
                       "docs/                                             0 B          0 B  6   -         ffff\n"
                       "docs/a.txt                                        5 B          5 B  0   -         d26e\n"
                       "docs/run.sh                                      10 B         20 B  0   BCH 000b  d4c8\n"
                       "docs2/b.txt                                      12 B         12 B  0   -         69c0\n"
                       "tmp/                                              0 B          0 B  6   -         ffff\n"
                       "5 entries\n");
}

TEST_F(ListOutput, InspectRowsAndSummary) {
  auto r = run(ozarn::inspect_archive, archive());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            std::string(INSPECT_HEAD) +
                "docs/                                    directory  0755 drwxr-xr-x  2023-11-14 22:13:20 UTC          "
                "0 B          0 B    6 -        ffff\n"
                "docs/a.txt                               file       0644 -rw-r--r--  2023-11-14 22:13:20 UTC          "
                "5 B          5 B    0 -        d26e\n"
                "docs/run.sh                              file       4755 -rwsr-xr-x  2023-11-14 22:13:20 UTC         "
                "10 B         20 B    0 BCH 000b d4c8\n"
                "docs2/b.txt                              file       0600 -rw-------  2024-02-29 12:34:56 UTC         "
                "12 B         12 B    0 -        69c0\n"
                "tmp/                                     directory  1777 drwxrwxrwt  2023-11-14 22:13:20 UTC          "
                "0 B          0 B    6 -        ffff\n"
                "5 entries (2 directories, 3 files)\n");
}

TEST_F(ListOutput, TreeOfTheArchive) {
  auto r = run(ozarn::tree_archive, archive());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, archive() +
                       "\n"
                       "├── docs/\n"
                       "│   ├── a.txt (5 B)\n"
                       "│   └── run.sh (10 B)\n"
                       "├── docs2/\n"
                       "│   └── b.txt (12 B)\n"
                       "└── tmp/\n"
                       "\n"
                       "3 directories, 3 files\n");
}

TEST_F(ListOutput, SelectorsAndDateFilters) {
  // "docs" matches docs/ and what lies below it, not docs2/.
  auto r = run(ozarn::tree_archive, archive(), {"docs"});
  EXPECT_EQ(r.out, archive() + "\n└── docs/\n    ├── a.txt (5 B)\n    └── run.sh (10 B)\n\n1 directories, 2 files\n");
  r = run(ozarn::list_archive, archive(), {"docs2/b.txt", "tmp//"});
  EXPECT_EQ(r.out, std::string(LIST_HEAD) +
                       "docs2/b.txt                                      12 B         12 B  0   -         69c0\n"
                       "tmp/                                              0 B          0 B  6   -         ffff\n"
                       "2 entries\n");
  ozarn::DateFilter year2024;
  year2024.year = 2024;
  r = run(ozarn::inspect_archive, archive(), {}, &year2024);
  EXPECT_EQ(r.out, std::string(INSPECT_HEAD) +
                       "docs2/b.txt                              file       0600 -rw-------  2024-02-29 12:34:56 UTC  "
                       "       12 B         12 B    0 -        69c0\n"
                       "1 entries (0 directories, 1 files)\n");

  // Nothing shown: the no-match line replaces the summary, status 0.
  struct Case {
    std::vector<std::string> sel;
    bool dated;
    const char* line;
  } cases[] = {
      {{"doc"}, false, "no entries match the given selector(s)\n"},
      {{"docs"}, true, "no entries match the given selector(s) and date filter(s)\n"},
      {{}, true, "no entries match the given date filter(s)\n"},
  };
  ozarn::DateFilter y1999;
  y1999.year = 1999;
  for (const auto& c : cases) {
    const ozarn::DateFilter* f = c.dated ? &y1999 : nullptr;
    r = run(ozarn::list_archive, archive(), c.sel, f);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(LIST_HEAD) + c.line);
    r = run(ozarn::inspect_archive, archive(), c.sel, f);
    EXPECT_EQ(r.out, std::string(INSPECT_HEAD) + c.line);
    r = run(ozarn::tree_archive, archive(), c.sel, f);
    EXPECT_EQ(r.out, c.line);
  }
}

TEST_F(ListOutput, EmptyArchive) {
  std::string empty = dir / "empty.ozarn";
  ozarn_test::build_archive(empty, {});
  auto r = run(ozarn::list_archive, empty);
  EXPECT_EQ(r.out, std::string(LIST_HEAD) + "0 entries\n");
  r = run(ozarn::inspect_archive, empty);
  EXPECT_EQ(r.out, std::string(INSPECT_HEAD) + "0 entries (0 directories, 0 files)\n");
  r = run(ozarn::tree_archive, empty);
  EXPECT_EQ(r.out, empty + "\n\n0 directories, 0 files\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListOutput, DamagedArchives) {
  auto bytes = ozarn_test::read_file(archive());
  std::string bad = dir / "bad.ozarn";
  // Cut inside the third entry's blob: its row is shown, then the next
  // header cannot be read.
  ozarn_test::write_file(bad, std::vector<uint8_t>(bytes.begin(), bytes.begin() + built[2].blob_offset + 5));
  auto r = run(ozarn::list_archive, bad);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: truncated or corrupt entry header\n");
  EXPECT_EQ(r.out.find("entries"), std::string::npos);
  EXPECT_NE(r.out.find("docs/run.sh "), std::string::npos);
  r = run(ozarn::tree_archive, bad);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");

  // Cut at every byte: never a crash, and a cut anywhere before the end
  // marker's last byte is an error.
  for (size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
    ozarn_test::write_file(bad, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    r = run(ozarn::list_archive, bad);
    EXPECT_EQ(r.status, 3) << "cut at " << cut;
  }

  // A stored size that, taken as a signed offset, would step back onto the
  // same header (-81 for a one-byte path) must not make the reader loop.
  ozarn_test::TestEntry loop;
  loop.raw = ozarn::EntryRecord{};
  loop.raw->path = "x";
  loop.raw->stored_size = UINT64_MAX - 80;
  ozarn_test::build_archive(bad, {loop});
  r = run(ozarn::list_archive, bad);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ozarn: truncated archive\n");

  // Entries after the first end marker are not shown; that they are there
  // is reported (something may have been hidden), after the output.
  auto two = bytes;
  two.insert(two.end(), bytes.begin() + built[1].header_offset, bytes.end());
  ozarn_test::write_file(bad, two);
  for (auto op : {ozarn::list_archive, ozarn::inspect_archive, ozarn::tree_archive}) {
    r = run(op, bad);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ozarn: " + bad + " has trailing bytes after the end marker\n");
  }
  r = run(ozarn::list_archive, bad);
  EXPECT_NE(r.out.find("5 entries\n"), std::string::npos);

  // Damage turns a path length into 0 (two bits for "docs/a.txt", one for
  // "tmp/"): the listing ends there, shows what came before, and reports it,
  // also when it was the last entry.
  for (size_t e : {size_t{1}, built.size() - 1}) {
    auto flipped = bytes;
    const size_t at = built[e].header_offset;
    ASSERT_EQ(flipped[at + 1], 0);
    flipped[at] = 0;
    ozarn_test::write_file(bad, flipped);
    r = run(ozarn::list_archive, bad);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ozarn: " + bad + " has trailing bytes after the end marker\n");
    EXPECT_NE(r.out.find(std::to_string(e) + " entries\n"), std::string::npos) << r.out;
  }

  // Plain bytes after the marker are accepted.
  auto trailing = bytes;
  trailing.insert(trailing.end(), {'a', 'b', 'c', 0, 0, 7});
  ozarn_test::write_file(bad, trailing);
  r = run(ozarn::list_archive, bad);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(ListOutput, ThroughTheProgram) {
  // The command line hands the archive, the selectors and the date filter over.
  auto r = ozarn_test::run_ozarn({"-tr", archive(), "docs2", "tmp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, archive() + "\n├── docs2/\n│   └── b.txt (12 B)\n└── tmp/\n\n2 directories, 1 files\n");
  r = ozarn_test::run_ozarn({"-l", "-year", "2024", archive()});
  EXPECT_EQ(r.out, std::string(LIST_HEAD) +
                       "docs2/b.txt                                      12 B         12 B  0   -         69c0\n"
                       "1 entries\n");
  r = ozarn_test::run_ozarn({"-i", archive(), "nothing", "-dateend", "2020-01-01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(INSPECT_HEAD) + "no entries match the given selector(s) and date filter(s)\n");
  r = ozarn_test::run_ozarn({"-l", dir / "missing.ozarn"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ozarn: cannot open " + (dir / "missing.ozarn") + ": No such file or directory\n");
}

}  // namespace

namespace {

#ifndef _WIN32
// Runs the program with its standard output on a pseudo-terminal; what
// came out there (line ends as the program wrote them) and the status.
ozarn_test::RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
  ozarn_test::RunResult r;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    int slave = open(slave_name.c_str(), O_RDWR);
    struct termios tio;
    tcgetattr(slave, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" -> "\r\n"
    tcsetattr(slave, TCSANOW, &tio);
    dup2(slave, 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string bin = ozarn_test::ozarn_binary();
    argv.push_back(bin.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the slave is gone
    r.out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}
#endif

// A crafted name with a line feed and an escape sequence: shown escaped on
// a terminal, byte for byte anywhere else.
TEST(Names, ControlCharactersAreEscapedOnATerminalOnly) {
  SKIP_ON_WINDOWS("a pseudo-terminal");
#ifndef _WIN32
  ozarn_test::TempDir dir;
  const std::string name = "a\nforged OK\033[2J\t\x7f";
  const std::string escaped = "a\\nforged OK\\033[2J\\t\\177";
  ozarn_test::build_archive(dir / "a.ozarn", {ozarn_test::file_entry(name, ozarn_test::bytes_of("x"))});
  struct Case {
    std::vector<std::string> args;
    std::string line;  // with NAME standing for the name
  } cases[] = {
      {{"-t", "a.ozarn"}, "  NAME OK\n"},
      {{"-d", "-y", "a.ozarn", "out"}, "  NAME OK\n"},
      {{"-tr", "a.ozarn"}, " NAME (1 B)\n"},
      {{"-l", "a.ozarn"}, "NAME"},
      {{"-i", "a.ozarn"}, "NAME"},
      {{"-r", "-y", "a.ozarn", "rep"}, "NAME: RECOVERED"},
  };
  auto with = [](std::string line, const std::string& n) { return line.replace(line.find("NAME"), 4, n); };
  for (const Case& c : cases) {
    auto t = run_on_terminal(c.args, dir.path());
    EXPECT_EQ(t.status, 0) << c.args[0];
    EXPECT_NE(t.out.find(with(c.line, escaped)), std::string::npos) << c.args[0] << "\n" << t.out;
    EXPECT_EQ(t.out.find('\033'), std::string::npos) << c.args[0];
    auto p = ozarn_test::run_ozarn(c.args, dir.path());
    EXPECT_EQ(p.status, 0) << c.args[0];
    EXPECT_NE(p.out.find(with(c.line, name)), std::string::npos) << c.args[0];
  }
  ozarn_test::write_file(dir / name, std::string("x"));
  auto t = run_on_terminal({"-c", name, "c.ozarn"}, dir.path());
  EXPECT_NE(t.out.find("  " + escaped + "  1 B -> "), std::string::npos) << t.out;
#endif
}

TEST(Names, EscapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain/ü", "plain/ü"},
               {std::string("\0", 1), "\\000"},
               {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
               {"\x1b[0m", "\\033[0m"},
               {"\x1f\x7f", "\\037\\177"},
               {"back\\slash", "back\\slash"}};
  for (const Case& c : cases) EXPECT_EQ(ozarn::escape_controls(c.in), c.out) << c.out;
}

}  // namespace
