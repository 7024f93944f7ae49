// The report lines of -r as a user watching a long repair sees them: each
// line reaches a pipe as soon as its entry is done, and --total-budget
// bounds the searches of the whole run.  The slow entries are real blobs
// overwritten with random bytes under their intact headers: every search
// spends its whole budget on them.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#endif
#include <signal.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <regex>
#include <string>
#include <vector>

#include "support/archive_check.h"
#include "support/support.h"

extern char** environ;

namespace {

using namespace ozarn_test;
using Bytes = std::vector<uint8_t>;

// in/a.bin intact, then `slow` entries whose blobs are random bytes.
void make_archive(TempDir& dir, int slow) {
  make_dir(dir / "in");
  write_file(dir / "in/a.bin", random_bytes(3000, 1));
  for (int i = 0; i < slow; ++i) write_file(dir / ("in/r" + std::to_string(i)), random_bytes(3000, 10 + i));
  ASSERT_EQ(run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
  Bytes image = read_file(dir / "a.ozarn");
  uint32_t seed = 100;
  for (const auto& p : placed_entries(image))
    if (p.path.rfind("in/r", 0) == 0) {
      const Bytes junk = random_bytes(p.end - p.blob, seed++);
      std::copy(junk.begin(), junk.end(), image.begin() + static_cast<long>(p.blob));
    }
  write_file(dir / "b.ozarn", image);
}

TEST(ReportLines, EachLineReachesAPipeAsItIsPrinted) {
  SKIP_ON_WINDOWS("posix_spawn and poll on a pipe");
#ifndef _WIN32
  TempDir dir;
  make_archive(dir, 2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string archive = dir / "b.ozarn", out = dir / "out", binary = ozarn_binary();
  std::vector<std::string> args = {binary, "-r", "--time-budget", "600", archive, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);

  // The first line comes while the second entry is still being searched
  // (for up to ten minutes each): it arrives alone, without the summary.
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  while (got.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(fds[0]);
  EXPECT_EQ(got.find("deep repair:"), std::string::npos) << got;
  EXPECT_EQ(got.substr(0, got.find(':')), "in/a.bin") << got;
  EXPECT_NE(got.find(": RECOVERED at L0 "), std::string::npos) << got;
#endif
}

// The lines with their times and search counts taken out.
std::string without_times(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+s"), "Ts");
}

TEST(ReportLines, TotalBudgetBoundsTheWholeRun) {
  TempDir dir;
  make_archive(dir, 3);
  // A budget spent before the first entry: every entry gets the standard
  // decoding only, exactly as with --level 0.
  auto bounded = run_ozarn({"-r", "--time-budget", "600", "--total-budget", "0.000000001", "b.ozarn", "o1"},
                           dir.path());
  auto level0 = run_ozarn({"-r", "--level", "0", "b.ozarn", "o2"}, dir.path());
  EXPECT_EQ(bounded.status, 3) << bounded.err;
  EXPECT_EQ(level0.status, 3);
  EXPECT_EQ(without_times(bounded.out), without_times(level0.out));
  EXPECT_EQ(bounded.err, level0.err);
  EXPECT_EQ(read_file(dir / "o1/in/a.bin"), read_file(dir / "in/a.bin"));
}

}  // namespace
