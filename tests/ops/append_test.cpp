// Appending: incremental and by rewrite, and real failures (a file-size
// limit, a directory where no temporary file can be made, damaged archives)
// after which the archive must be exactly what it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "ops/append.h"
#include "ops/create.h"
#include "support/archive_check.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using namespace ozarn_test;

Captured append(const std::string& archive, const std::vector<std::string>& inputs, int level = 6) {
  return capture([&] { return append_to_archive(archive.c_str(), inputs, level, EncodeOptions()); });
}

std::vector<std::string> entry_paths(const std::string& archive) {
  CheckedArchive a;
  std::string fault = check_archive(archive, a);
  EXPECT_EQ(fault, "") << archive;
  std::vector<std::string> v;
  for (const CheckedEntry& e : a.entries) v.push_back(e.path);
  return v;
}

uint32_t header_count(const std::vector<uint8_t>& a) {
  return static_cast<uint32_t>(a[6] | (a[7] << 8) | (a[8] << 16) | (static_cast<uint32_t>(a[9]) << 24));
}

// Names in dir that a failed append could have left behind.
void make_archive(const std::string& archive, const std::vector<std::string>& inputs, int level = 6) {
  Captured r = capture([&] {
    return create_archive(inputs, archive.c_str(), level, EncodeOptions(), OverwriteMode::force);
  });
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(Append, MissingArchiveIsCreated) {
  TempDir t;
  write_file(t / "f", "data");
  Captured r = append(t / "new.ozarn", {t / "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  f  4 B -> 14 B (350.0%)\nozarn: wrote " + t / "new.ozarn" + " (1 entries, 4 B -> 14 B)\n");
  EXPECT_EQ(entry_paths(t / "new.ozarn"), (std::vector<std::string>{"f"}));
  r = append(t / "x.ozarn", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ozarn: -a needs an archive and at least one file or directory\n");
}

TEST(Append, NewPathsAreAddedBehindTheOldEntries) {
  SKIP_ON_WINDOWS("the independent checker runs the host's lzip");
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/a", "alpha");
  make_archive(t / "a.ozarn", {t / "d"});
  std::vector<uint8_t> before = read_file(t / "a.ozarn");
  write_file(t / "b.txt", std::string(3000, 'b'));
  Captured r = append(t / "a.ozarn", {t / "b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("ozarn:")), "ozarn: added 1 entries to " + t / "a.ozarn" + " (3 entries total)\n");
  std::vector<uint8_t> after = read_file(t / "a.ozarn");
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin() + 10, before.end() - 2, after.begin() + 10));  // past the count
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 6, after.begin()));
  EXPECT_EQ(header_count(after), 3u);
  EXPECT_EQ(entry_paths(t / "a.ozarn"), (std::vector<std::string>{"d/", "d/a", "b.txt"}));
  EXPECT_TRUE(temp_files(t.path()).empty());

  // Of two inputs with one stored path the last one given is added: an
  // archive holds each path once.
  make_dir(t / "x");
  make_dir(t / "y");
  write_file(t / "x/same", "1");
  write_file(t / "y/same", "2");
  r = append(t / "a.ozarn", {t / "x/same", t / "y/same"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entry_paths(t / "a.ozarn"), (std::vector<std::string>{"d/", "d/a", "b.txt", "same"}));
}

TEST(Append, ReplacedPathsRewriteTheArchive) {
  SKIP_ON_WINDOWS("Unix permission bits");
  TempDir t;
  make_dir(t / "d");
  make_dir(t / "d/s");
  write_file(t / "d/a", "alpha");
  write_file(t / "d/s/b", "beta");
  write_file(t / "c", "gamma");
  make_archive(t / "r.ozarn", {t / "d"});
  Captured r = append(t / "r.ozarn", {t / "c"});
  ASSERT_EQ(r.status, 0);
  chmod((t / "r.ozarn").c_str(), 0640);

  write_file(t / "c", "gamma, second edition");
  r = append(t / "r.ozarn", {t / "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("ozarn:")),
            "ozarn: added 1 entries to " + t / "r.ozarn" + " (5 entries total, 1 replaced)\n");
  EXPECT_EQ(entry_paths(t / "r.ozarn"), (std::vector<std::string>{"d/", "d/a", "d/s/", "d/s/b", "c"}));
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "r.ozarn", a), "");
  EXPECT_EQ(std::string(a.entries[4].data.begin(), a.entries[4].data.end()), "gamma, second edition");
  EXPECT_EQ(a.header_count, 5u);
  struct stat st;
  ASSERT_EQ(stat((t / "r.ozarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replacement keeps the permission bits
  EXPECT_TRUE(temp_files(t.path()).empty());

  // The whole tree again: directories are dropped, files replace their entries.
  r = append(t / "r.ozarn", {t / "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("ozarn:")),
            "ozarn: added 2 entries to " + t / "r.ozarn" + " (5 entries total, 2 replaced)\n");
  EXPECT_EQ(entry_paths(t / "r.ozarn"), (std::vector<std::string>{"d/", "d/s/", "c", "d/a", "d/s/b"}));

  // Reached through a symbolic link (in another directory): the rewrite
  // replaces the link's file, and the link stays a link.
  make_dir(t / "links");
  ASSERT_EQ(symlink("../r.ozarn", (t / "links/r.ozarn").c_str()), 0);
  write_file(t / "c", "gamma, third edition");
  r = append(t / "links/r.ozarn", {t / "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat((t / "links/r.ozarn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(check_archive(t / "r.ozarn", a), "");
  EXPECT_EQ(std::string(a.entries[4].data.begin(), a.entries[4].data.end()), "gamma, third edition");
  EXPECT_TRUE(temp_files(t / "links").empty());

  // Only a directory that is already there: nothing to add.
  make_dir(t / "only");
  make_archive(t / "o.ozarn", {t / "only"});
  std::vector<uint8_t> before = read_file(t / "o.ozarn");
  r = append(t / "o.ozarn", {t / "only"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ozarn: nothing to add to " + t / "o.ozarn" + "\n");
  EXPECT_EQ(read_file(t / "o.ozarn"), before);
}

TEST(Append, ArchiveAmongItsOwnInputsIsSkipped) {
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/a", "alpha");
  make_archive(t / "d/self.ozarn", {t / "d/a"});
  write_file(t / "d/b", "beta");
  Captured r = append(t / "d/self.ozarn", {t / "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ozarn: skipping " + t / "d/self.ozarn" + " (it is the archive)\n");
  EXPECT_NE(r.out.find("(4 entries total) [some files skipped]\n"), std::string::npos) << r.out;
  EXPECT_EQ(entry_paths(t / "d/self.ozarn"), (std::vector<std::string>{"a", "d/", "d/a", "d/b"}));
}

TEST(Append, DamagedArchiveIsRefusedBeforeAnythingIsCollected) {
  TempDir t;
  write_file(t / "f", "data");
  make_archive(t / "a.ozarn", {t / "f"});
  std::vector<uint8_t> good = read_file(t / "a.ozarn");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<uint8_t> trailing = good, truncated(good.begin(), good.end() - 5), cut(good.begin(), good.end() - 2);
  trailing.push_back(0);
  std::vector<Case> cases = {
      {"trailing", trailing, " has trailing bytes after the end marker\n"},
      {"truncated_blob", truncated, " is truncated"},
      {"no_end_marker", cut, " is truncated or has a corrupt entry header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t / "bad.ozarn", c.bytes);
    // The input does not exist: a collection would fail with status 2.
    Captured r = append(t / "bad.ozarn", {t / "missing"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "bad.ozarn"), c.bytes);
    EXPECT_TRUE(temp_files(t.path()).empty());
  }
}

// Each failure is a real one: the file system refuses to let a file grow
// past the limit (EFBIG).  limit() gets the archive size before and after a
// successful append of the same input.
struct LimitCase {
  const char* name;
  rlim_t (*limit)(uint64_t old_size, uint64_t new_size);
  bool replace;  // append a path that is already there (rewrite)
  const char* message;
};

TEST(Append, FailuresLeaveTheArchiveExactlyAsItWas) {
  SKIP_ON_WINDOWS("a file-size limit set on the program");
  const LimitCase cases[] = {
      {"archive_cannot_grow_at_all", [](uint64_t, uint64_t) -> rlim_t { return 20000; }, false,
       "failed appending to"},
      {"new_entries_do_not_fit",
       [](uint64_t o, uint64_t n) -> rlim_t { return static_cast<rlim_t>(o + (n - o) / 2); }, false,
       "failed appending to"},
      {"end_marker_fails", [](uint64_t, uint64_t n) -> rlim_t { return static_cast<rlim_t>(n - 1); }, false,
       "failed appending to"},
      {"rewrite_cannot_finish", [](uint64_t, uint64_t n) -> rlim_t { return static_cast<rlim_t>(n - 1); }, true,
       "failed writing"},
  };
  TempDir t;
  make_dir(t / "d");
  write_file(t / "d/old", random_bytes(150000, 1));
  write_file(t / "new", random_bytes(60000, 2));
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = t / "a.ozarn";
    make_archive(archive, {t / "d"});
    std::string input = c.replace ? t / "d" : t / "new";  // the tree again replaces d/old
    if (c.replace) write_file(t / "d/old", random_bytes(150000, 3));
    std::vector<uint8_t> before = read_file(archive);
    // A trial run on a copy tells the size after a successful append.
    write_file(t / "trial.ozarn", before);
    ASSERT_EQ(append(t / "trial.ozarn", {input}).status, 0);
    uint64_t new_size = read_file(t / "trial.ozarn").size();
    rlim_t limit = c.limit(before.size(), new_size);

    Captured r = run_with_file_limit(limit, [&] {
      return append_to_archive(archive.c_str(), {input}, 6, EncodeOptions());
    });
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(archive), before);
    EXPECT_TRUE(temp_files(t.path()).empty());
    CheckedArchive a;
    EXPECT_EQ(check_archive(archive, a), "");
    EXPECT_EQ(run_ozarn({"-t", archive}).status, 0);
  }
}

TEST(Append, ProgramKilledByNoSignalWhenTheLimitIsHit) {
  SKIP_ON_WINDOWS("a file-size limit set on the program");
  // Through the real program with the default SIGXFSZ disposition: the write
  // must fail, the archive be cut back and no temporary file remain.
  TempDir t;
  write_file(t / "old", random_bytes(120000, 5));
  write_file(t / "new", random_bytes(120000, 6));
  make_archive(t / "a.ozarn", {t / "old"});
  std::vector<uint8_t> before = read_file(t / "a.ozarn");
  for (int blocks : {150, 300}) {  // the temporary file fails; the copy into the archive fails
    RunResult r = run_program("sh", {"-c", "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" -a a.ozarn new",
                                     ozarn_binary()},
                              t.path());
    EXPECT_EQ(r.status, 2) << blocks << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / "a.ozarn"), before) << blocks;
    EXPECT_TRUE(temp_files(t.path()).empty()) << blocks;
  }
}

TEST(Append, NoPlaceForATemporaryFile) {
  SKIP_ON_WINDOWS("permission bits of a directory");
  TempDir t;
  make_dir(t / "box");
  write_file(t / "f", "data");
  write_file(t / "g", "more");
  make_archive(t / "box/a.ozarn", {t / "f"});
  std::vector<uint8_t> before = read_file(t / "box/a.ozarn");
  bool immutable = false;
  if (geteuid() == 0) {
    // Root ignores permission bits; an immutable directory refuses even root.
    RunResult r = run_program("chattr", {"+i", t / "box"});
    if (r.status != 0) GTEST_SKIP() << "running as root and chattr +i is not available here";
    immutable = true;
  } else {
    chmod((t / "box").c_str(), 0555);
  }
  // Replacing a path rewrites the archive through a temporary file, which
  // cannot be made; adding new paths writes in place and needs none.
  Captured replace = append(t / "box/a.ozarn", {t / "f"});
  EXPECT_EQ(read_file(t / "box/a.ozarn"), before);
  Captured add = append(t / "box/a.ozarn", {t / "g"});
  if (immutable) run_program("chattr", {"-i", t / "box"});
  chmod((t / "box").c_str(), 0755);
  EXPECT_EQ(replace.status, 2);
  EXPECT_EQ(replace.err.rfind("ozarn: cannot create temp file " + t / "box" + "/.ozarn-tmp-", 0), 0u) << replace.err;
  EXPECT_EQ(replace.out, "");
  EXPECT_EQ(add.status, 0) << add.err;
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "box/a.ozarn", a), "");
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[1].data, read_file(t / "g"));
  EXPECT_TRUE(temp_files(t / "box").empty());
}

TEST(Append, ManyAppendsInARowKeepTheArchiveValid) {
  TempDir t;
  make_dir(t / "in");
  std::vector<std::string> expect;
  for (int i = 0; i < 24; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'f');
    write_file(t / ("in/" + name), random_bytes(static_cast<size_t>(100 + 37 * i), static_cast<uint32_t>(i)));
    Captured r = append(t / "many.ozarn", {t / ("in/" + name)}, i % 10);
    ASSERT_EQ(r.status, 0) << r.err;
    expect.push_back(name);
    if (i % 7 == 6) {  // now and then replace an early file
      write_file(t / "in/f1", "changed " + std::to_string(i));
      r = append(t / "many.ozarn", {t / "in/f1"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect.erase(std::find(expect.begin(), expect.end(), "f1"));
      expect.push_back("f1");
    }
    ASSERT_EQ(entry_paths(t / "many.ozarn"), expect) << i;
  }
  CheckedArchive a;
  ASSERT_EQ(check_archive(t / "many.ozarn", a), "");
  EXPECT_EQ(a.header_count, expect.size());
  for (const CheckedEntry& e : a.entries) EXPECT_EQ(e.data, read_file(t / ("in/" + e.path))) << e.path;
  EXPECT_TRUE(temp_files(t.path()).empty());

  // The program's own readers see every entry too.
  RunResult r = run_ozarn({"-t", "many.ozarn"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string lines;
  for (const std::string& name : expect) lines += "  " + name + " OK\n";
  EXPECT_EQ(r.out.substr(0, lines.size()), lines);
  r = run_ozarn({"-d", "many.ozarn", "out"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : expect) EXPECT_EQ(read_file(t / ("out/" + name)), read_file(t / ("in/" + name)));
}

}  // namespace

namespace {

#ifdef _WIN32
// Starts the program in a process group of its own, waits until ready() (at
// most 10 s), then sends it Ctrl-Break; its exit code.
int interrupt_when(const std::vector<std::string>& args, const std::string& dir, const std::function<bool()>& ready,
                   int sig) {
  ozarn_test::Running p(args, dir);
  for (int i = 0; i < 2000 && !ready(); ++i) Sleep(5);
  p.signal(sig);
  return p.finish().status;
}

// A program ended by a console event exits with this code.
bool ended_by(int status, int) { return static_cast<unsigned>(status) == 0xC000013Au; }
#else
bool ended_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Starts the program, waits until ready() (at most 10 s), then sends sig;
// the child's wait status.
int interrupt_when(const std::vector<std::string>& args, const std::string& dir, const std::function<bool()>& ready,
                   int sig) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // A shell without job control starts background commands with SIGINT
    // ignored; the program is to meet the default dispositions here.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    std::string bin = ozarn_binary();
    argv.push_back(bin.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  for (int i = 0; i < 2000 && !ready(); ++i) usleep(5000);
  kill(pid, sig);
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}
#endif

TEST(Append, InterruptionLeavesNoTemporaryFileOrPartialArchive) {
  SKIP_ON_WINDOWS("console events for a process group, which headless wine does not deliver");
  TempDir t;
  write_file(t / "small", "s");
  write_file(t / "slow.bin", random_bytes(24u << 20, 9));  // minutes' worth of work at level 9
  make_archive(t / "a.ozarn", {t / "small"});
  std::vector<uint8_t> before = read_file(t / "a.ozarn");
  // The new entry is streamed in place: interrupted once the archive grows.
  auto grown = [&] {
    struct stat st;
    return stat((t / "a.ozarn").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > before.size();
  };
  int st = interrupt_when({"-a", "-9", "a.ozarn", "slow.bin"}, t.path(), grown, SIGTERM);
  EXPECT_TRUE(ended_by(st, SIGTERM)) << st;
  EXPECT_EQ(read_file(t / "a.ozarn"), before);
  EXPECT_TRUE(temp_files(t.path()).empty());

  auto temp_present = [&] { return !temp_files(t.path()).empty(); };
  st = interrupt_when({"-c", "-9", "slow.bin", "new.ozarn"}, t.path(), temp_present, SIGINT);
  EXPECT_TRUE(ended_by(st, SIGINT)) << st;
  EXPECT_FALSE(file_exists(t / "new.ozarn"));
  EXPECT_TRUE(temp_files(t.path()).empty());

  // Creation over an old archive: the old one stays whole until the new
  // one is complete.
  st = interrupt_when({"-c", "-y", "-9", "slow.bin", "a.ozarn"}, t.path(), temp_present, SIGTERM);
  EXPECT_TRUE(ended_by(st, SIGTERM)) << st;
  EXPECT_EQ(read_file(t / "a.ozarn"), before);
  EXPECT_TRUE(temp_files(t.path()).empty());
}

}  // namespace
