// Writing files into place and making directories below a destination.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/place.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

using namespace ozarn_test;

// Entries come in readdir order, which is unspecified, so callers compare only counts, emptiness
// or a single name. A directory that can't be opened gives the same empty vector as an empty one.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

std::string text_of(const std::string& path) {
  auto b = read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(StagedFile, TargetUntouchedUntilCommit) {
  SKIP_ON_WINDOWS("Unix permission bits");
  TempDir tmp;
  write_file(tmp / "t", std::string("old"));
  {
    ozarn::StagedFile s;
    ASSERT_EQ(s.open(tmp / "t"), 0);
    std::fputs("new contents", s.file());
    // Pushes the text out of the stdio buffer, so that the next check means something: unflushed
    // bytes would leave "old" in place even if the stream wrote straight to the target.
    std::fflush(s.file());
    EXPECT_EQ(text_of(tmp / "t"), "old");
    EXPECT_EQ(names_in(tmp.path()).size(), 2u);  // the target and the temporary file
  }
  // Dropped uncommitted: the temporary file is gone, the target as before.
  EXPECT_EQ(text_of(tmp / "t"), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"});

  ozarn::StagedFile s;
  ASSERT_EQ(s.open(tmp / "t"), 0);
  // Not flushed here, so the text still in the stdio buffer has to reach the file within commit.
  std::fputs("new contents", s.file());
  ozarn::FileMetadata meta;
  meta.mode = 0640;
  meta.set_mtime = true;
  meta.mtime = 1000000000;
  ASSERT_EQ(s.commit(meta), 0);
  EXPECT_EQ(text_of(tmp / "t"), "new contents");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"});
  struct stat st;
  ASSERT_EQ(stat((tmp / "t").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(StagedFile, KeepsTheModeOfTheFileItReplacesAndReplacesALinkItself) {
  SKIP_ON_WINDOWS("Unix modes and symbolic links made by the test");
#ifndef _WIN32
  TempDir tmp;
  write_file(tmp / "t", std::string("old"));
  // An unusual mode on purpose: a new file under the common umask 022 would get 0644, so 0604
  // afterwards can only come from the file replaced.
  chmod((tmp / "t").c_str(), 0604);
  ozarn::StagedFile s;
  ASSERT_EQ(s.open(tmp / "t"), 0);
  // Nothing was written and no metadata is given: the size of 0 below shows that the new empty
  // file took the place of "old", with the old mode kept.
  ASSERT_EQ(s.commit(), 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 0);

  // In a directory given by descriptor: a link at the name is replaced.
  write_file(tmp / "victim", std::string("keep"));
  ASSERT_EQ(symlink("victim", (tmp / "l").c_str()), 0);
  ozarn::Fd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ozarn::StagedFile a;
  ASSERT_EQ(a.open_at(dir.get(), "l"), 0);
  std::fputs("x", a.file());
  ASSERT_EQ(a.commit(), 0);
  // lstat looks at the name itself. stat would follow a link left in place to the regular file
  // "victim", and the S_ISREG check would pass wrongly.
  ASSERT_EQ(lstat((tmp / "l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(text_of(tmp / "victim"), "keep");
#endif
}

TEST(StagedFile, FailsWhereNoFileCanBeCreated) {
  TempDir tmp;
  ozarn::StagedFile s;
  // Cleared first, so that the ENOENT below comes from this open and not from an earlier call.
  errno = 0;
  EXPECT_EQ(s.open(tmp / "missing/t"), -1);
  EXPECT_EQ(errno, ENOENT);
  // After a failed open there is nothing to put in place, and commit has to report that as a
  // failure too.
  EXPECT_EQ(s.commit(), -1);
}

TEST(WriteNewFile, WrittenWholeWhereNothingIsAndNowhereElse) {
  SKIP_ON_WINDOWS("descriptors opened with O_DIRECTORY and links made by the test");
#ifndef _WIN32
  TempDir tmp;
  ozarn::Fd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ozarn::FileMetadata meta;
  // Includes the setuid bit, which Linux clears when an unprivileged process writes to the file;
  // together with the old mtime this holds only if metadata is applied after the last byte.
  meta.mode = 04751;
  meta.set_mtime = true;
  meta.mtime = 1234567890;
  meta.sync_new = false;
  const std::string text(10000, 'q');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  ASSERT_EQ(ozarn::write_new_file_at(dir.get(), "new", bytes, text.size(), meta), 0);
  EXPECT_EQ(text_of(tmp / "new"), text);
  struct stat st;
  ASSERT_EQ(stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  EXPECT_EQ(st.st_mtime, 1234567890);
  // The mode given, whatever the umask takes away; -1: 0666 less the umask.
  const mode_t mask = umask(027);
  // Under umask 027 a plain creation with 0666 gives 0640, so the 0666 row passes only if the mode
  // is set past the umask, while the -1 row gets 0666 & ~027 = 0640. The 0400 row still has its
  // byte written, though the finished file grants no write permission.
  const struct {
    int64_t mode;
    mode_t got;
  } modes[] = {{0640, 0640}, {0666, 0666}, {0400, 0400}, {-1, 0640}};
  for (const auto& m : modes) {
    const std::string name = "mode" + std::to_string(m.mode);
    meta.mode = m.mode;
    ASSERT_EQ(ozarn::write_new_file_at(dir.get(), name, bytes, 1, meta), 0) << m.mode;
    ASSERT_EQ(stat((tmp / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.got) << m.mode;
    // Removed again so that the count of names at the end covers only the files made outside this
    // loop.
    unlink((tmp / name).c_str());
  }
  // The umask belongs to the whole process, so later tests would otherwise create their files
  // under 027.
  umask(mask);
  // Zero bytes still make a file. The mode is the -1 left in meta by the last row of the loop.
  ASSERT_EQ(ozarn::write_new_file_at(dir.get(), "empty", bytes, 0, meta), 0);
  EXPECT_EQ(text_of(tmp / "empty"), "");

  // Whatever holds the name is left as it is, a link never written through.
  write_file(tmp / "f", std::string("old"));
  make_dir(tmp / "d");
  ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("f", (tmp / "link").c_str()), 0);
  // A name already taken gives 1, apart from the -1 of a failure. "new" is the file made by the
  // first call above.
  for (const char* name : {"f", "d", "dangling", "link", "new"})
    EXPECT_EQ(ozarn::write_new_file_at(dir.get(), name, bytes, 3, meta), 1) << name;
  EXPECT_EQ(text_of(tmp / "f"), "old");
  EXPECT_EQ(text_of(tmp / "new"), text);
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(file_exists(tmp / "nowhere"));
  // The six are new, empty, f, d, dangling and link, so no temporary file was left behind either.
  EXPECT_EQ(names_in(tmp.path()).size(), 6u);
#endif
}

TEST(WriteNewFile, AFailedWriteLeavesNothing) {
  SKIP_ON_WINDOWS("a file-size limit");
#ifndef _WIN32
  TempDir tmp;
  // 100000 bytes against a limit of 4096: the write fails once the file has been created, so there
  // is something to clean up. The outcome comes back as a status, 0 only if both the result and
  // errno are right.
  auto r = run_with_file_limit(4096, [&] {
    ozarn::Fd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    const std::vector<uint8_t> data(100000, 7);
    errno = 0;
    const int got = ozarn::write_new_file_at(dir.get(), "big", data.data(), data.size(), {});
    return got == -1 && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(names_in(tmp.path()).empty());
  errno = 0;
  // A relative name needs a valid directory descriptor, so -1 fails with EBADF before the null
  // data could matter.
  EXPECT_EQ(ozarn::write_new_file_at(-1, "x", nullptr, 0, {}), -1);
  EXPECT_EQ(errno, EBADF);
#endif
}

// The handlers kept between guards: an armed file goes with the signal, a
// released one stays, an ignored signal stays ignored, and the handlers
// before come back at the end.
TEST(KeepRemovalHandlers, SignalsActAsWithAGuardEach) {
  SKIP_ON_WINDOWS("POSIX signal dispositions");
#ifndef _WIN32
  struct Case {
    int sig;
    bool ignored, release;
    int status;  // of the child
    bool file_stays;
  } cases[] = {{SIGTERM, false, false, 128 + SIGTERM, false},
               {SIGINT, false, true, 128 + SIGINT, true},
               {SIGHUP, true, false, 0, true}};
  for (const Case& c : cases) {
    TempDir tmp;
    write_file(tmp / "f", std::string("x"));
    // No limit is wanted here; the helper serves to run the body in a child, so that the signal
    // ends that child and not the test program.
    auto r = run_with_file_limit(RLIM_INFINITY, [&] {
      // Has to come before the handlers are set up, since the case is about a signal that was
      // already ignored at that point.
      if (c.ignored) signal(c.sig, SIG_IGN);
      {
        ozarn::KeepRemovalHandlers keep;
        // The first guard is armed and goes out of scope without a signal, and the file must
        // survive that. The second is armed while the same handlers are still kept, and only then
        // is the signal raised.
        for (int round = 0; round < 2; ++round) {
          ozarn::RemoveOnSignal guard;
          guard.arm(tmp / "f");
          if (round == 1) {
            if (c.release) guard.release();
            raise(c.sig);
          }
        }
      }
      // Reached when the signal did not end the child, as in the SIGHUP row: raise returns, both
      // scopes close, and the disposition must again be SIG_IGN for a status of 0.
      struct sigaction now {};
      sigaction(c.sig, nullptr, &now);
      return now.sa_handler == (c.ignored ? SIG_IGN : SIG_DFL) ? 0 : 1;
    });
    EXPECT_EQ(r.status, c.status) << c.sig;
    EXPECT_EQ(file_exists(tmp / "f"), c.file_stays) << c.sig;
  }
#endif
}

TEST(CheckTarget, WhatMayBeReplaced) {
  SKIP_ON_WINDOWS("a FIFO and symbolic links made by the test");
#ifndef _WIN32
  TempDir tmp;
  write_file(tmp / "f", std::string("x"));
  make_dir(tmp / "d");
  ASSERT_EQ(symlink("nowhere", (tmp / "l").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "p").c_str(), 0600), 0);
  ozarn::Fd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  // 0 means the name is free or may be replaced, -1 stands for the directory and -2 for the FIFO.
  // The link counts as existing although its target does not, so it is judged by itself.
  struct Case {
    const char* name;
    int result;
    bool exists;
  } cases[] = {{"none", 0, false}, {"f", 0, true}, {"l", 0, true}, {"d", -1, true}, {"p", -2, true}};
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so a call that leaves the flag unset fails the
    // check.
    bool exists = !c.exists;
    EXPECT_EQ(ozarn::check_target_at(dir.get(), c.name, &exists), c.result) << c.name;
    EXPECT_EQ(exists, c.exists) << c.name;
  }
#endif
}

TEST(OpenDirectory, NestedExistingAndBlocked) {
  TempDir tmp;
  EXPECT_TRUE(ozarn::open_directory(tmp / "a/b/c///", true));
  struct stat st;
  ASSERT_EQ(stat((tmp / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ozarn::open_directory(tmp / "a/b", true));  // already there
  EXPECT_FALSE(ozarn::open_directory(tmp / "x", false));
  write_file(tmp / "a/file", std::string("x"));
  errno = 0;
  EXPECT_FALSE(ozarn::open_directory(tmp / "a/file/d", true));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(ozarn::open_directory("/", true));
}

TEST(OpenDirsAt, NeverThroughALink) {
  SKIP_ON_WINDOWS("symbolic links made by the test");
#ifndef _WIN32
  TempDir tmp;
  make_dir(tmp / "dest");
  make_dir(tmp / "outside");
  // The target is relative to the link's own directory, so dest/src leads to the "outside" next to
  // dest.
  ASSERT_EQ(symlink("../outside", (tmp / "dest/src").c_str()), 0);
  write_file(tmp / "dest/file", std::string("x"));
  ozarn::Fd root(open((tmp / "dest").c_str(), O_RDONLY | O_DIRECTORY));
  // prefix is the path up to and including the component that stopped the walk: "src/sub" stops at
  // "src", and "a/../b" at "a/..".
  struct Case {
    const char* rel;
    int error;
    const char* prefix;
    bool link;
  } cases[] = {
      {"src", ELOOP, "src", true},          {"src/sub", ELOOP, "src", true},
      {"file/sub", ENOTDIR, "file", false}, {"a/../b", EINVAL, "a/..", false},
  };
  for (const Case& c : cases) {
    ozarn::DirsFailure f;
    errno = 0;
    EXPECT_FALSE(ozarn::open_dirs_at(root.get(), c.rel, true, nullptr, &f)) << c.rel;
    EXPECT_EQ(errno, c.error) << c.rel;
    EXPECT_EQ(f.prefix, c.prefix) << c.rel;
    EXPECT_EQ(f.link, c.link) << c.rel;
  }
  // The calls were allowed to create, so following the link for "src/sub" would have left a "sub"
  // here.
  EXPECT_TRUE(names_in(tmp / "outside").empty());

  std::vector<std::string> made;
  EXPECT_TRUE(ozarn::open_dirs_at(root.get(), "m/n//o", true, &made));
  // Parents come before children, each spelled as in the path given, with the double slash kept.
  EXPECT_EQ(made, (std::vector<std::string>{"m", "m/n", "m/n//o"}));
  made.clear();
  EXPECT_TRUE(ozarn::open_dirs_at(root.get(), "m/n", true, &made));
  EXPECT_TRUE(made.empty());
  // An empty path stands for the root directory itself and opens without creating anything.
  EXPECT_TRUE(ozarn::open_dirs_at(root.get(), "", false));
#endif
}

TEST(DestinationDir, MetadataOnlyOnDirectoriesItMade) {
  SKIP_ON_WINDOWS("Unix permission bits of directories");
  TempDir tmp;
  make_dir(tmp / "dest/old");
  ozarn::DestinationDir d(tmp / "dest");
  ASSERT_TRUE(d.open("old", nullptr));
  // Makes both "new" and "new/ro" in one call, so the notes for each of them apply below.
  ASSERT_TRUE(d.open("new/ro", nullptr));
  write_file(tmp / "dest/new/ro/f", std::string("x"));
  d.note_entry("old", 0700, 1000000000);
  d.note_entry("new", 0750, 1100000000);
  d.note_entry("new/ro", 0555, 1200000000);
  d.finish();
  struct stat st;
  ASSERT_EQ(stat((tmp / "dest/old").c_str(), &st), 0);
  // "old" was there before, so its note is passed over and it keeps its real time.
  EXPECT_NE(st.st_mtime, 1000000000);
  ASSERT_EQ(stat((tmp / "dest/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 1100000000);
  ASSERT_EQ(stat((tmp / "dest/new/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  // Gives back write permission, without which an unprivileged user could not delete the file
  // inside when the temporary directory is cleared.
  chmod((tmp / "dest/new/ro").c_str(), 0755);
}

// Paths that leave the one before and come back, and one deeper than the
// directories kept open: each opens its own directory, made once.
TEST(DestinationDir, EachPathGetsItsOwnDirectory) {
  SKIP_ON_WINDOWS("fstat of a directory descriptor, which is the platform layer's own there");
  TempDir tmp;
  ozarn::DestinationDir d(tmp / "dest");
  std::string deep = "d";
  // Builds "d/0/1/.../69", 71 components deep.
  for (int i = 0; i < 70; ++i) {
    deep += '/';
    deep += std::to_string(i);
  }
  // The order matters: "a" and "a/c" step back up after "a/b", "" is the destination itself,
  // "a/./b//x" spells an existing directory differently, and "d/0/1" falls back from the deepest
  // path before it is opened again.
  const std::string paths[] = {"a/b", "a", "a/c", "a/b/x/y", "e", "a/b/x", "", "a/./b//x", deep, "d/0/1", deep};
  for (const std::string& rel : paths) {
    ozarn::Fd fd = d.open(rel, nullptr);
    ASSERT_TRUE(fd) << rel;
    struct stat got, want;
    ASSERT_EQ(fstat(fd.get(), &got), 0);
    ASSERT_EQ(stat((tmp / ("dest/" + rel)).c_str(), &want), 0) << rel;
    // The path is resolved afresh by stat, so equal inode numbers show that the descriptor is for
    // that very directory and not for one kept from an earlier path.
    EXPECT_EQ(got.st_ino, want.st_ino) << rel;
  }
  // Each directory made is noted once, under the text that made it.
  for (const char* rel : {"a", "a/b", "a/c", "a/b/x", "a/b/x/y", "e"}) d.note_entry(rel, 0700, 1000000000);
  d.finish();
  for (const char* rel : {"a", "a/b", "a/c", "a/b/x", "a/b/x/y", "e"}) {
    struct stat st;
    ASSERT_EQ(stat((tmp / (std::string("dest/") + rel)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    EXPECT_EQ(st.st_mtime, 1000000000) << rel;
  }
}

}  // namespace
