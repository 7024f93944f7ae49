// Excludes and file lists from the command line, checked on real trees
// against what find(1) selects and against the bytes of the source files.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/terminal.h"

namespace {

using ozarn_test::RunResult;
using ozarn_test::TempDir;
using ozarn_test::run_ozarn;

// proj/ with build output, dependencies at two depths and sources.
void make_project(const TempDir& dir) {
  // proj/empty gets no file below, so it can appear in an archive only as a directory entry; the
  // path comparisons therefore cover empty directories too.
  for (const char* d : {"proj/src/sub", "proj/node_modules/pkg", "proj/build/obj", "proj/app/node_modules/x",
                        "proj/empty"})
    ozarn_test::make_dir(dir / d);
  // The seed sets both size and content, so no two files are alike and a mix-up shows in the byte
  // comparisons. proj/src/main.c gets 500 + 37 * 1 = 537 bytes, and proj/README, the tenth, gets
  // 870.
  int seed = 1;
  for (const char* f : {"proj/src/main.c", "proj/src/main.o", "proj/src/sub/util.c", "proj/src/sub/util.h",
                        "proj/node_modules/pkg/index.js", "proj/build/obj/main.o", "proj/build/log.txt",
                        "proj/app/node_modules/x/y.js", "proj/app/app.c", "proj/README"})
    ozarn_test::write_file(dir / f, ozarn_test::text_bytes(500 + 37 * seed, seed)), ++seed;
}

// The stored paths of an archive, from its listing.
std::set<std::string> listed(const std::string& archive, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-l", archive};
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult r = run_ozarn(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> paths;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // The path is taken to end at the first space, so names with spaces would be cut short; the
    // names used in these tests have none.
    std::string first = line.substr(0, line.find(' '));
    // The closing summary line is told from an entry by having " entries" but no slash. Stored
    // paths here begin with proj/, so none of them is dropped by this test.
    if (line.find(" entries") != std::string::npos && line.find('/') == std::string::npos) continue;
    paths.insert(first);
  }
  return paths;
}

// What find prints, one path a line, directories given a trailing '/'.
std::set<std::string> find_paths(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  // The caller's arguments come first: a start path, optionally followed by tests ending in
  // "-prune", "-o". For a pruned path the left side of -o is true, so neither -printf runs and
  // nothing is printed. The doubled backslash hands find a literal \n, which it expands itself.
  a.insert(a.end(), {"(", "-type", "d", "-printf", "%p/\\n", ")", "-o", "-printf", "%p\\n"});
  RunResult r = ozarn_test::run_program("find", a, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> s;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) s.insert(line);
  return s;
}

// The expected set comes from find run over the same tree, not from a fixed list, so a change to
// make_project needs no edit here as long as the two sets of patterns still mean the same.
TEST(Excludes, CreateLeavesOutWhatFindPrunes) {
  SKIP_ON_WINDOWS("the host's find");
  TempDir dir;
  make_project(dir);
  RunResult r = run_ozarn({"-c", "--exclude", "node_modules", "--exclude=*.o", "--exclude", "build/**", "proj", "a.ozarn"},
                          dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> expected = find_paths(
      dir, {"proj", "(", "-name", "node_modules", "-o", "-name", "*.o", "-o", "-path", "*/build/*", ")", "-prune",
            "-o"});
  EXPECT_EQ(listed(dir / "a.ozarn"), expected);

  // Patterns from a file (empty lines and CRLF endings allowed) do the same.
  ozarn_test::write_file(dir / "ex.txt", std::string("node_modules\r\n\n*.o\nbuild/**\n"));
  r = run_ozarn({"-c", "--exclude-from", "ex.txt", "proj", "b.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing whole archives relies on two runs over an unchanged tree giving the same bytes,
  // whatever the archive is called. The archives and ex.txt lie beside proj, not in it, so they
  // never become input.
  EXPECT_EQ(ozarn_test::read_file(dir / "a.ozarn"), ozarn_test::read_file(dir / "b.ozarn"));

  // A pattern that matches nothing changes no byte of the archive.
  ASSERT_EQ(run_ozarn({"-c", "proj", "plain.ozarn"}, dir.path()).status, 0);
  ASSERT_EQ(run_ozarn({"-c", "--exclude", "nothing-*", "proj", "same.ozarn"}, dir.path()).status, 0);
  EXPECT_EQ(ozarn_test::read_file(dir / "plain.ozarn"), ozarn_test::read_file(dir / "same.ozarn"));
}

#ifndef _WIN32
TEST(Excludes, ExcludedFilesAreNotRead) {
  TempDir dir;
  make_project(dir);
  ozarn_test::write_file(dir / "proj/secret.key", std::string("x"));
  // Mode 0 makes opening the file fail for an ordinary user, so a clean status and no mention of
  // the name on standard error show that the pattern is applied before the file is opened.
  ASSERT_EQ(::chmod((dir / "proj/secret.key").c_str(), 0), 0);
  RunResult r = run_ozarn({"-c", "--exclude", "*.key", "proj", "a.ozarn"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("secret.key"), std::string::npos) << r.err;
  EXPECT_EQ(listed(dir / "a.ozarn").count("proj/secret.key"), 0u);
}
#endif

// The archive made with excludes is the reference: the full archive, read with the same patterns,
// must show and extract exactly the entries that the filtered one holds.
TEST(Excludes, FilterEveryReadingMode) {
  SKIP_ON_WINDOWS("the host's find");
  TempDir dir;
  make_project(dir);
  ASSERT_EQ(run_ozarn({"-c", "proj", "all.ozarn"}, dir.path()).status, 0);
  ASSERT_EQ(run_ozarn({"-c", "--exclude", "node_modules", "--exclude", "*.o", "proj", "some.ozarn"}, dir.path()).status,
            0);
  const std::vector<std::string> ex{"--exclude", "node_modules", "--exclude", "*.o"};
  const std::set<std::string> kept = listed(dir / "some.ozarn");
  EXPECT_EQ(listed(dir / "all.ozarn", ex), kept);

  // Here the options follow the archive and the destination, so this also checks that excludes are
  // accepted after the positional arguments.
  RunResult r = run_ozarn({"-d", "all.ozarn", "out", "--exclude", "node_modules", "--exclude", "*.o"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> extracted;
  // Dropping the four characters of "out/" turns out/proj/src/ into proj/src/, the form of the
  // stored paths. Directories keep their trailing slash, so directories that were not extracted
  // are noticed as well.
  for (const std::string& p : find_paths(dir, {"out/proj"})) extracted.insert(p.substr(4));
  EXPECT_EQ(extracted, kept);
  for (const std::string& p : kept) {
    if (p.back() == '/') continue;
    EXPECT_EQ(ozarn_test::read_file(dir / ("out/" + p)), ozarn_test::read_file(dir / p)) << p;
  }

  // Test, inspect and tree leave out the same entries.
  for (const char* mode : {"-t", "-i", "-tr"}) {
    std::vector<std::string> args{mode, "all.ozarn"};
    args.insert(args.end(), ex.begin(), ex.end());
    r = run_ozarn(args, dir.path());
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(r.out.find("node_modules"), std::string::npos) << mode;
    EXPECT_EQ(r.out.find("main.o"), std::string::npos) << mode;
    // A name that must remain guards against a mode that passes the two checks above by printing
    // nothing.
    EXPECT_NE(r.out.find("util.h"), std::string::npos) << mode;
  }
}

TEST(FileLists, ListedPathsAreStoredAsListed) {
  SKIP_ON_WINDOWS("the host's find");
  TempDir dir;
  make_project(dir);
  // find's NUL-separated list, through a file and through standard input.
  RunResult f = ozarn_test::run_program("find", {"proj", "-name", "*.c", "-print0"}, dir.path());
  ASSERT_EQ(f.status, 0);
  ozarn_test::write_file(dir / "list0", f.out);
  RunResult r = run_ozarn({"-c", "--files-from", "list0", "--null", "a.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  // -print0 ends each name with a NUL, the last one included, so the loop loses nothing when no
  // further NUL is found. For "a\0b\0" it takes a with end at 1, then b from 2 to 3, and stops at
  // 4.
  for (size_t at = 0, end; (end = f.out.find('\0', at)) != std::string::npos; at = end + 1)
    names.insert(f.out.substr(at, end - at));
  // main.c, util.c and app.c. The count keeps the next comparison from passing on two empty sets.
  EXPECT_EQ(names.size(), 3u);
  // Equality also means that the parent directories of listed files get no entries of their own.
  EXPECT_EQ(listed(dir / "a.ozarn"), names);
  // The third argument of run_ozarn becomes the program's standard input.
  r = run_ozarn({"-c", "--files-from=-", "--null", "b.ozarn"}, dir.path(), f.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ozarn_test::read_file(dir / "a.ozarn"), ozarn_test::read_file(dir / "b.ozarn"));

  // Lines: empty ones skipped, "./" and CRLF taken off; a listed directory
  // is walked, or with --no-recursion stored alone.
  ozarn_test::write_file(dir / "lines", std::string("./proj/README\r\n\nproj/src/sub\n"));
  r = run_ozarn({"-c", "--files-from", "lines", "c.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The list names proj/src/sub without a slash, yet it is stored as a directory with one. A
  // carriage return left on the first line would make proj/README a path that does not exist.
  EXPECT_EQ(listed(dir / "c.ozarn"), (std::set<std::string>{"proj/README", "proj/src/sub/", "proj/src/sub/util.c",
                                                             "proj/src/sub/util.h"}));
  r = run_ozarn({"-c", "--no-recursion", "--files-from", "lines", "d.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listed(dir / "d.ozarn"), (std::set<std::string>{"proj/README", "proj/src/sub/"}));

  // -a takes a list too, with excludes.
  r = run_ozarn({"-a", "c.ozarn", "--files-from", "list0", "--null", "--exclude", "app.c"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // main.c joins, util.c is replaced, app.c stays out.
  EXPECT_EQ(listed(dir / "c.ozarn"), (std::set<std::string>{"proj/README", "proj/src/main.c", "proj/src/sub/",
                                                             "proj/src/sub/util.c", "proj/src/sub/util.h"}));
  // The listing shows only that main.c has an entry; extracting it checks that the appended data
  // is the file's own.
  ASSERT_EQ(run_ozarn({"-d", "c.ozarn", "out"}, dir.path()).status, 0);
  EXPECT_EQ(ozarn_test::read_file(dir / "out/proj/src/main.c"), ozarn_test::read_file(dir / "proj/src/main.c"));
}

TEST(FileLists, BadInputWritesNothing) {
  TempDir dir;
  make_project(dir);
  ozarn_test::write_file(dir / "empty", std::string("\n\n"));
  ozarn_test::write_file(dir / "missing", std::string("proj/README\nproj/nothing-here\n"));
  // err is the whole of standard error, compared for equality, so an extra line fails the case.
  // Status 1 goes with a faulty command line or an unusable list, 2 with a listed path that cannot
  // be found.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-c", "proj", "x.ozarn", "--exclude"}, 1, "ozarn: --exclude needs a pattern\n"},
      {{"-c", "proj", "x.ozarn", "--exclude="}, 1, "ozarn: --exclude needs a non-empty pattern\n"},
      {{"-c", "proj", "x.ozarn", "--exclude-from"}, 1, "ozarn: --exclude-from needs a file\n"},
      {{"-c", "x.ozarn", "--files-from"}, 1, "ozarn: --files-from needs a file (- for standard input)\n"},
      {{"-c", "proj", "x.ozarn", "--exclude-from", "no-such"}, 1,
       "ozarn: cannot read no-such: No such file or directory\n"},
      {{"-c", "--files-from", "no-such", "x.ozarn"}, 1, "ozarn: cannot read no-such: No such file or directory\n"},
      {{"-c", "--files-from", "empty", "x.ozarn"}, 1, "ozarn: --files-from empty names no file\n"},
      // A listed path that is missing ends the run as a missing input does.
      {{"-c", "--files-from", "missing", "x.ozarn"}, 2,
       "ozarn: cannot stat proj/nothing-here: No such file or directory\n"},
      {{"-a", "x.ozarn", "--files-from", "missing"}, 2,
       "ozarn: cannot stat proj/nothing-here: No such file or directory\n"},
  };
  // The cases share one directory, so the check that x.ozarn is absent also ensures that the next
  // case starts without it. In the -a case the archive does not exist either, and the expected
  // message names only the listed path.
  for (const Case& c : cases) {
    RunResult r = run_ozarn(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(ozarn_test::file_exists(dir / "x.ozarn")) << c.args.back();
  }
  // The same missing input named on the command line: the same line.
  RunResult r = run_ozarn({"-c", "proj/nothing-here", "x.ozarn"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: cannot stat proj/nothing-here: No such file or directory\n");
}

}  // namespace

namespace {

// -c into a pipe: the same bytes as into a file, progress lines on
// standard error; a large file (streamed, its header written after its
// data) among small ones.
TEST(PipeOut, SameBytesAsIntoAFile) {
  SKIP_ON_WINDOWS("a shell pipeline");
  TempDir dir;
  make_project(dir);
  // 20u << 20 is 20,971,520 bytes, far more than the other files, which stay under 1 KB.
  ozarn_test::write_file(dir / "proj/big.bin", ozarn_test::random_bytes(20u << 20, 5));
  RunResult f = ozarn_test::run_program("find", {"proj", "-name", "*.c", "-print0"}, dir.path());
  ASSERT_EQ(f.status, 0);
  // The two dashes differ: the one after --files-from reads the list from standard input, the last
  // one sends the archive to standard output.
  RunResult piped = run_ozarn({"-c", "--files-from", "-", "--null", "-"}, dir.path(), f.out);
  ASSERT_EQ(piped.status, 0) << piped.err;
  ozarn_test::write_file(dir / "list0", f.out);
  ASSERT_EQ(run_ozarn({"-c", "--files-from", "list0", "--null", "a.ozarn"}, dir.path()).status, 0);
  EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), ozarn_test::read_file(dir / "a.ozarn"));
  // Standard output carries the archive itself, so the summary has to be on standard error; any
  // text mixed into the output would already have broken the byte comparison above.
  EXPECT_NE(piped.err.find("wrote standard output (3 entries"), std::string::npos) << piped.err;

  // -6 on the small files, -0 with the large one.
  for (const std::vector<std::string>& opts : std::vector<std::vector<std::string>>{
           {"-6", "--exclude", "big.bin"}, {"-0", "--exclude", "node_modules"}}) {
    std::vector<std::string> args{"-c"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {"proj", "-"});
    piped = run_ozarn(args, dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    args.back() = "b.ozarn";
    // b.ozarn is left over from the first round, so the second must be allowed to overwrite it.
    // Inserting after "-c" turns -c -6 --exclude big.bin proj - into -c -y -6 --exclude big.bin
    // proj b.ozarn.
    args.insert(args.begin() + 1, "-y");
    ASSERT_EQ(run_ozarn(args, dir.path()).status, 0);
    EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), ozarn_test::read_file(dir / "b.ozarn"))
        << opts[0];
  }
}

TEST(PipeOut, OnlyCreateAndTheReadingModesTakeAPipe) {
  TempDir dir;
  make_project(dir);
  const std::string mode_line = "ozarn: the archive - (a pipe) goes only with -c, -t, -d, -l, -i and -tr\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-a", "-", "proj"}, {"-r", "-"}, {"--protect", "-"}, {"--heal", "-"}}) {
    RunResult r = run_ozarn(args, dir.path());
    EXPECT_EQ(r.status, 1) << args[0];
    // Only the start of standard error is compared, so further text may follow the message. substr
    // at 0 accepts a shorter string, so empty output fails the check and does not throw.
    EXPECT_EQ(r.err.substr(0, mode_line.size()), mode_line) << args[0];
    EXPECT_TRUE(r.out.empty());
  }
  RunResult r = run_ozarn({"-c", "--recovery", "5", "proj", "-"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // 47 is the length of the expected line with its newline and must change along with the text.
  EXPECT_EQ(r.err.substr(0, 47), "ozarn: --recovery needs an archive file, not -\n");
  EXPECT_TRUE(r.out.empty());
  // A dash taken for a file name would leave one of these two behind.
  EXPECT_FALSE(ozarn_test::file_exists(dir / "-"));
  EXPECT_FALSE(ozarn_test::file_exists(dir / "-.ozrec"));
}

// As gzip and xz do, an archive is never written to a terminal.
TEST(PipeOut, RefusesATerminal) {
  SKIP_ON_WINDOWS("a pseudo-terminal");
  TempDir dir;
  make_project(dir);
  ozarn_test::TerminalSetup setup;
  // Only standard output is the terminal; standard error is captured apart from it, so the message
  // can be compared exactly and the terminal must stay empty.
  setup.out = true;
  setup.err = false;
  ozarn_test::TerminalResult r = ozarn_test::run_on_terminal({"-c", "proj", "-"}, dir.path(), setup);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ozarn: refusing to write an archive to a terminal\n");
  EXPECT_TRUE(r.terminal.empty()) << r.terminal;
}

// Nor is one read from a terminal: every reading mode of "-" refuses it at
// once instead of waiting for keystrokes.
TEST(PipeIn, RefusesATerminal) {
  SKIP_ON_WINDOWS("a pseudo-terminal");
  TempDir dir;
  for (const char* mode : {"-t", "-l", "-i", "-tr", "-d"}) {
    ozarn_test::TerminalSetup setup;
    setup.in = true;
    setup.err = false;
    std::vector<std::string> args{mode, "-"};
    // Extraction gets a destination, and the check after the loop shows that the refusal comes
    // before that directory is created.
    if (std::string(mode) == "-d") args.push_back("out");
    ozarn_test::TerminalResult r = ozarn_test::run_on_terminal(args, dir.path(), setup);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, "ozarn: refusing to read an archive from a terminal\n") << mode;
    EXPECT_TRUE(r.out.empty()) << mode;
  }
  EXPECT_FALSE(ozarn_test::file_exists(dir / "out"));
}

// Standard output sent into the tree being archived is left out of it.
TEST(PipeOut, OutputFileInTheTreeIsLeftOut) {
  SKIP_ON_WINDOWS("a shell redirection");
#ifndef _WIN32
  TempDir dir;
  make_project(dir);
  // The shell creates proj/self.ozarn before the program starts, so the walk of proj is sure to
  // meet it. The single quotes keep a binary path with spaces in one piece.
  RunResult r = ozarn_test::run_program("sh", {"-c", "'" + ozarn_test::ozarn_binary() + "' -c proj - > proj/self.ozarn"},
                                        dir.path());
  EXPECT_EQ(r.status, 2);  // a file skipped, as for -c into a file
  EXPECT_NE(r.err.find("proj/self.ozarn (it is the output file)\n"), std::string::npos) << r.err;
  // Despite status 2 the archive must be complete enough to list, with the other files in it.
  const std::set<std::string> paths = listed(dir / "proj/self.ozarn");
  EXPECT_EQ(paths.count("proj/self.ozarn"), 0u);
  EXPECT_EQ(paths.count("proj/src/main.c"), 1u);
#endif
}

}  // namespace
