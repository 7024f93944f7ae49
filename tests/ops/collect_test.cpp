// Input collection on real directory trees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ops/collect.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using ozarn_test::capture;
using ozarn_test::make_dir;
using ozarn_test::TempDir;
using ozarn_test::write_file;

// Builds real directory trees in temporary directories, runs input collection over them and
// compares the resulting list, status, skip count and error text. Most collection tests go through
// one helper that returns all four results together, so a case can check that a problem was
// reported without ending the run. Cases with relative inputs change the process's working
// directory through a guard that restores it. The rest checks the path functions on strings alone,
// and takes a tree deeper than PATH_MAX through creating, testing and extracting an archive.
std::vector<std::string> stored_paths(const InputList& list) {
  std::vector<std::string> v;
  for (const InputEntry& e : list) v.push_back(e.stored_path);
  return v;
}

// What one collection left behind. The list and the count start empty for each call, so a case can
// assign a new result to the same variable without entries of the previous one showing up.
struct Collected {
  int status = 0;
  InputList list;
  size_t skipped = 0;
  std::string err;
};

Collected collect(const std::vector<std::string>& inputs, const char* exclude = nullptr,
                  const char* label = "the output file") {
  Collected c;
  // The collection fills the list and the count in place through the lambda's reference to c;
  // capture hands back only the return value and the error text, which are copied over afterwards.
  auto r = capture([&] { return collect_inputs(inputs, exclude, label, c.list, &c.skipped); });
  c.status = r.status;
  c.err = r.err;
  return c;
}

// Changes into a directory for the test's lifetime.
struct InDir {
  // Declare a guard after the TempDir it enters: locals are destroyed in reverse order, so the
  // process has left the directory before the TempDir's destructor runs.
  std::string old;
  explicit InDir(const std::string& d) {
    char buf[PATH_MAX];
    old = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(d.c_str()), 0);
  }
  ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

TEST(CollectInputs, WalksSortsInByteOrderAndFormsStoredPaths) {
  SKIP_ON_WINDOWS("Unix permission bits (set-user-id and others)");
  TempDir t;
  make_dir(t / "photos");
  make_dir(t / "photos/sub");
  make_dir(t / "photos/empty");
  write_file(t / "photos/a.jpg", "a");
  write_file(t / "photos/sub/b.jpg", "b");
  write_file(t / "photos/.hidden", "h");
  make_dir(t / "a");
  write_file(t / "a/x", "x");
  write_file(t / "a-b", "ab");
  // The set-user-id bit is included so that the check of mode below covers more than the nine rwx
  // bits.
  chmod((t / "photos/a.jpg").c_str(), 04751);

  Collected c = collect({t / "photos/"});
  ASSERT_EQ(c.status, 0) << c.err;
  // A directory's stored path ends in '/', which makes it a prefix of its contents' paths and puts
  // it before them. '.' (0x2E) is below the letters, so .hidden leads the contents.
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"photos/", "photos/.hidden", "photos/a.jpg",
                                                             "photos/empty/", "photos/sub/", "photos/sub/b.jpg"}));
  // The slash typed after the input stays out of the disk path, though the stored path has one.
  EXPECT_EQ(c.list[0].disk_path, t / "photos");
  EXPECT_TRUE(c.list[0].is_directory);
  EXPECT_EQ(c.list[2].disk_path, t / "photos/a.jpg");
  EXPECT_EQ(c.list[2].mode, 04751u);
  EXPECT_FALSE(c.list[2].is_directory);

  // '-' sorts before '/': a-b, a/, a/x.
  c = collect({t / "a", t / "a-b"});
  ASSERT_EQ(c.status, 0);
  // The directory's slash takes part in the comparison: as plain "a" it would sort before "a-b".
  // The inputs were given in the other order, so this also shows that sorting spans all inputs.
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"a-b", "a/", "a/x"}));

  // Every spelling of a top-level input gives the same first component; a
  // top-level file is stored under its last component alone.
  InDir in(t.path());
  for (const std::string& spelling : {std::string("photos"), std::string("./photos"), std::string("photos///"),
                                      t / "photos", std::string("a/../photos")}) {
    c = collect({spelling});
    ASSERT_EQ(c.status, 0) << spelling;
    EXPECT_EQ(c.list.front().stored_path, "photos/") << spelling;
    EXPECT_EQ(c.list.size(), 6u) << spelling;
  }
  c = collect({"photos/sub/b.jpg", "photos/empty"});
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"b.jpg", "empty/"}));
  // Of inputs with one name the last one given is kept: an archive holds
  // each path once.
  write_file(t / "photos/sub/a.jpg", "s");
  // Three of the four inputs come down to the stored path a.jpg, one of them a plain repeat; the
  // entry that stays must be the one from sub.
  c = collect({"photos/a.jpg", "photos/a.jpg", "photos/sub/b.jpg", "photos/sub/a.jpg"});
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  // Compares just the last 9 characters, the length of "sub/a.jpg", so the check does not depend
  // on what the disk path begins with.
  EXPECT_EQ(c.list.front().disk_path.substr(c.list.front().disk_path.size() - 9), "sub/a.jpg");
}

TEST(CollectInputs, TopLevelErrorsEndTheCollection) {
  SKIP_ON_WINDOWS("a FIFO");
  TempDir t;
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  // A missing file or a FIFO named directly gives status -1, while the same kinds of problem met
  // inside a directory, in the next test, leave the status at 0.
  Collected c = collect({t / "missing"});
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.err, "ozarn: cannot stat " + t / "missing" + ": No such file or directory\n");
  c = collect({t / "fifo"});
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.err, "ozarn: " + t / "fifo" + " is not a regular file or directory\n");
}

TEST(CollectInputs, ProblemsInsideTheWalkAreReportedAndSkipped) {
  SKIP_ON_WINDOWS("a FIFO and symbolic links made by the test");
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/ok", "ok");
  ASSERT_EQ(mkfifo((t / "d/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", (t / "d/dangling").c_str()), 0);
  write_file(t / "target", "linked");
  ASSERT_EQ(symlink((t / "target").c_str(), (t / "d/link").c_str()), 0);
  Collected c = collect({t / "d"});
  ASSERT_EQ(c.status, 0);
  // The link to a file is followed and stored as an ordinary file under the link's own name; the
  // pipe and the dangling link are left out.
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"d/", "d/link", "d/ok"}));
  EXPECT_EQ(c.skipped, 0u);  // walk problems are not counted
  // Searches for each message instead of comparing the whole text, so the two may come in either
  // order.
  EXPECT_NE(c.err.find("ozarn: skipping special file " + t / "d/pipe" + "\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("ozarn: cannot stat " + t / "d/dangling" + ": No such file or directory\n"),
            std::string::npos)
      << c.err;
}

TEST(CollectInputs, UnreadableFileIsDroppedAndCounted) {
  SKIP_ON_WINDOWS("permission bits that deny reading");
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/secret", "s");
  write_file(t / "d/open", "o");
  // With no permission bits the file can still be listed and its status read, since those depend
  // on the directory; only opening it fails.
  chmod((t / "d/secret").c_str(), 0);
  Collected c = collect({t / "d"});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"d/", "d/open"}));
  // Unlike the pipe and the dangling link of the previous test, an unreadable file does add to the
  // count.
  EXPECT_EQ(c.skipped, 1u);
  EXPECT_EQ(c.err, "ozarn: skipping unreadable " + t / "d/secret" + ": Permission denied\n");
}

TEST(CollectInputs, ExcludedFileIsRecognisedUnderEverySpelling) {
  TempDir t;
  make_dir(t / "d");
  make_dir(t / "d/sub");
  write_file(t / "d/out.ozarn", "old archive");
  write_file(t / "d/keep", "k");
  std::vector<std::string> spellings = {"d/out.ozarn", "./d/out.ozarn", "d/sub/../out.ozarn", t / "d/out.ozarn",
                                        "d//out.ozarn"};
#ifndef _WIN32  // links made by the test
  ASSERT_EQ(symlink((t / "d/out.ozarn").c_str(), (t / "alias").c_str()), 0);
  // A hard link has a path of its own that no resolving leads back to d/out.ozarn, so comparing
  // paths would not be enough to recognise this spelling.
  ASSERT_EQ(link((t / "d/out.ozarn").c_str(), (t / "hard").c_str()), 0);
  spellings.push_back("alias");
  spellings.push_back("hard");
#endif
  InDir in(t.path());
  for (const std::string& spelling : spellings) {
    Collected c = collect({"d"}, spelling.c_str(), "the archive");
    ASSERT_EQ(c.status, 0) << spelling;
    EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"d/", "d/keep", "d/sub/"})) << spelling;
    EXPECT_EQ(c.skipped, 1u) << spelling;
    // The message names the file as the walk found it, with its full path, and not by the spelling
    // given as the exclude path.
    EXPECT_EQ(c.err, "ozarn: skipping " + t / "d/out.ozarn" + " (it is the archive)\n") << spelling;
  }
  // An exclude path that does not exist excludes nothing.
  Collected c = collect({"d"}, "d/none.ozarn");
  // The four are d/, d/keep, d/out.ozarn and d/sub/: the old archive is now collected like any
  // other file.
  EXPECT_EQ(c.list.size(), 4u);
  EXPECT_EQ(c.skipped, 0u);
}

TEST(CollectInputs, SymlinkLoopIsReportedAndNotFollowed) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
  TempDir t;
  make_dir(t / "d");
  make_dir(t / "d/a");
  make_dir(t / "other");
  write_file(t / "d/a/f", "f");
  write_file(t / "other/g", "g");
  ASSERT_EQ(symlink("..", (t / "d/a/up").c_str()), 0);             // back to d
  ASSERT_EQ(symlink(".", (t / "d/a/self").c_str()), 0);            // to a itself
  ASSERT_EQ(symlink((t / "other").c_str(), (t / "d/a/side").c_str()), 0);  // not a loop
  ASSERT_EQ(symlink((t / "other").c_str(), (t / "d/side2").c_str()), 0);   // the same tree twice: fine
  Collected c = collect({t / "d"});
  ASSERT_EQ(c.status, 0);
  // Only a link back to a directory the walk is currently inside counts as a loop. other is
  // reached twice, through side and side2, and is stored both times because neither place lies
  // within it.
  EXPECT_EQ(stored_paths(c.list), (std::vector<std::string>{"d/", "d/a/", "d/a/f", "d/a/side/", "d/a/side/g",
                                                             "d/side2/", "d/side2/g"}));
  EXPECT_NE(c.err.find("ozarn: skipping directory loop " + t / "d/a/up" + "\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("ozarn: skipping directory loop " + t / "d/a/self" + "\n"), std::string::npos) << c.err;
}

// Works on the text alone: for "/a/b/../../.." the first two ".." remove b and a, and the third
// stays at the root. Names that merely begin with dots, such as "..b", are kept.
TEST(ResolvePath, NormalisesLexically) {
  SKIP_ON_WINDOWS("POSIX path forms ('//' begins a network path on Windows)");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"/..", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/a/b/../../..", "/"}, {"/a\\b", "/a\\b"}, {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const Case& c : cases) {
    std::string r;
    ASSERT_TRUE(resolve_path(c.in, r)) << c.in;
    EXPECT_EQ(r, c.out) << c.in;
  }
  TempDir t;
  InDir in(t.path());
  char cwd[PATH_MAX];
  // The expected values use what getcwd reports, since t.path() could reach the same directory
  // through a symbolic link.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string r;
  ASSERT_TRUE(resolve_path("x/./y/..", r));
  EXPECT_EQ(r, std::string(cwd) + "/x");
  // absolute_path only puts the working directory in front of a relative path; "." and ".." stay,
  // where resolve_path would remove them.
  EXPECT_EQ(absolute_path("x/../y"), std::string(cwd) + "/x/../y");
  EXPECT_EQ(absolute_path("/p/./q"), "/p/./q");
  // A path too long to resolve is reported by returning false; here it is a slash and PATH_MAX
  // letters.
  EXPECT_FALSE(resolve_path(("/" + std::string(PATH_MAX, 'a')).c_str(), r));
}

}  // namespace

namespace {

#ifndef _WIN32
// A chain of directories "top/ddd.../ddd..." below base whose relative path
// is `length` characters, made one level at a time (no whole path is ever
// handed to the system), with its descriptors (base first) and names.
struct DeepChain {
  // One longer than names: fds[i] is the directory called names[i - 1] inside fds[i - 1], and
  // fds[0] is the base, which is not removed.
  std::vector<int> fds;
  std::vector<std::string> names;
  std::string rel;
  DeepChain(const std::string& base, size_t length) {
    fds.push_back(open(base.c_str(), O_RDONLY | O_DIRECTORY));
    while (rel.size() < length) {
      // What is left for this name once its separator is counted. For 4088: "top" takes 3, twenty
      // names of 200 with their slashes bring it to 4023, and the last name gets 4088 - 4023 - 1 =
      // 64.
      size_t left = length - rel.size() - (rel.empty() ? 0 : 1);
      std::string name = rel.empty() ? "top" : std::string(std::min<size_t>(left, 200), 'd');
      // The result is not checked, so a chain can also be laid over directories that already
      // exist: mkdirat then fails and openat opens what is there.
      mkdirat(fds.back(), name.c_str(), 0755);
      fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
      names.push_back(name);
      rel += (rel.empty() ? "" : "/") + name;
    }
  }
  // Removes the chain with a file "f" at its bottom.
  ~DeepChain() {
    unlinkat(fds.back(), "f", 0);
    // Goes from the bottom up, because AT_REMOVEDIR removes only an empty directory.
    for (size_t i = fds.size() - 1; i > 0; --i) {
      close(fds[i]);
      unlinkat(fds[i - 1], names[i - 1].c_str(), AT_REMOVEDIR);
    }
    close(fds[0]);
  }
};
#endif

// A file whose absolute path is longer than PATH_MAX is archived and
// extracted like any other.
TEST(CollectInputs, PathsLongerThanPathMax) {
  SKIP_ON_WINDOWS("descriptors of the *at calls (long paths have a test of their own there)");
#ifndef _WIN32
  TempDir t;
  DeepChain in(t.path(), 4088);
  const std::string rel = in.rel;
  ASSERT_EQ(rel.size() + 2, 4090u);
  // Makes sure the fixture does its job: the relative path of 4090 characters gets past the limit
  // only together with the temporary directory's own path.
  ASSERT_GT(t.path().size() + 1 + rel.size() + 2, static_cast<size_t>(PATH_MAX));
  // Created relative to the bottom directory's descriptor, as the system would refuse the full
  // path for its length.
  int f = openat(in.fds.back(), "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep", 4), 4);
  close(f);
  auto r = ozarn_test::run_ozarn({"-c", "top", "a.ozarn"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  " + rel + "/f  4 B -> "), std::string::npos);
  r = ozarn_test::run_ozarn({"-t", "a.ozarn"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  " + rel + "/f OK\n"), std::string::npos);

  // Extracted below a destination, one component at a time as well.
  make_dir(t / "x");
  r = ozarn_test::run_ozarn({"-d", "a.ozarn", "x"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Opens the extracted directories level by level to reach the file, and removes them at the end
  // of the test.
  DeepChain out(t / "x", 4088);
  char buf[8] = {};
  int g = openat(out.fds.back(), "f", O_RDONLY);
  // The buffer has room for 8 bytes, so a result of 4 shows the file holds no more, and the zeros
  // left behind end the string for the next check.
  EXPECT_EQ(read(g, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "deep");
  if (g >= 0) close(g);
#endif
}

}  // namespace

namespace {

// Here no path keeps a trailing slash, not even one given with it, while collected directories are
// stored with one. Leading slashes and ".." that would climb above the start are dropped, and "."
// comes out empty.
TEST(ListedPaths, StoredRelativeAndNormalised) {
  SKIP_ON_WINDOWS("POSIX path forms ('\\\\' separates on Windows)");
  const std::pair<const char*, const char*> cases[] = {
      {"proj/src/a.c", "proj/src/a.c"}, {"./proj/README", "proj/README"}, {"/abs/dir/", "abs/dir"},
      {"a//b/./c", "a/b/c"},            {"a/../b", "b"},                  {"../../x", "x"},
      {".", ""},                        {"a\\b", "a\\b"},  // '\' is part of a name here
  };
  for (const auto& [input, stored] : cases) EXPECT_EQ(ozarn::listed_stored_path(input), stored) << input;
}

}  // namespace
