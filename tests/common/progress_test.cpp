// The progress text, and the status line's dealings with other output: a
// line of output first erases it and brings it back after, a question
// pauses it, and nothing is drawn on a stream that is not a terminal.  The
// part of an entry noted while it runs: never past the entry, nothing for
// bytes gone over again, all of it given back.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/progress.h"
#include "platform/system.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

using namespace ozarn;

std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(ProgressText, SizesPercentRateAndTimeLeft) {
  const std::string p = std::string(program_name()) + ": ";
  struct Case {
    uint64_t done, total;
    double seconds;
    std::string text;
  } cases[] = {
      {0, 1 << 20, 1.0, "0 B / 1.0 MiB (0%), 0 B/s"},
      {1 << 20, 4 << 20, 2.0, "1.0 MiB / 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},
      {3ull << 30, 4ull << 30, 100.0, "3.0 GiB / 4.0 GiB (75%), 30.7 MiB/s, 0:33 left"},
      {1 << 20, 4000ull << 20, 10.0, "1.0 MiB / 3.9 GiB (0%), 102.4 KiB/s, 11:06:30 left"},
      {5 << 20, 4 << 20, 1.0, "4.0 MiB / 4.0 MiB (100%), 4.0 MiB/s, 0:00 left"},  // never past the total
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.done, c.total, c.seconds), p + c.text);
}

// On a narrow terminal the line is shortened, never wrapped (a wrapped line
// is not erased by going back to its start).
TEST(ProgressText, FitsTheTerminalWidth) {
  const std::string p = std::string(program_name()) + ": ";
  struct Case {
    size_t columns;
    std::string text;
  } cases[] = {
      {SIZE_MAX, p + "1.0 MiB / 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},
      {p.size() + 48, p + "1.0 MiB / 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},
      {p.size() + 47, p + "1.0 MiB / 4.0 MiB (25%), 0:06 left"},
      {40, p + "1.0 MiB / 4.0 MiB (25%)"},
      {p.size() + 34, p + "1.0 MiB / 4.0 MiB (25%)"},
      {p.size() + 23, p + "25%, 0:06 left"},
      {p.size() + 14, p + "25%"},
      {p.size() + 3, "25%"},
      {3, "25"},
      {1, ""},
  };
  for (const auto& c : cases) {
    const std::string text = progress_text(1 << 20, 4 << 20, 2.0, c.columns);
    EXPECT_EQ(text, c.text) << c.columns;
    EXPECT_LT(text.size(), c.columns);
  }
}

TEST(ProgressText, TheWidthComesFromTheTerminal) {
  SKIP_ON_WINDOWS("a pseudo-terminal");
#ifndef _WIN32
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  FILE* slave = std::fopen(ptsname(master), "w");
  ASSERT_NE(slave, nullptr);
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = 40;
  ASSERT_EQ(ioctl(fileno(slave), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(os::terminal_width(slave), 40);
  std::fclose(slave);
  close(master);
  FILE* file = std::tmpfile();
  EXPECT_EQ(os::terminal_width(file), 0);
  std::fclose(file);
#endif
}

TEST(StatusLine, OutputErasesAndRestoresItAQuestionPausesIt) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  set_streams(out, err);
  status_line_draw("not enabled");  // nothing
  status_line_enable(true);
  status_line_draw("50%");
  report("%s: a message\n");
  say("a line\n");
  {
    StatusLinePause pause;
    status_line_draw("60%");  // remembered, not shown
    report("%s: question? ");
  }
  status_line_draw("70%");
  status_line_enable(false);
  set_streams(nullptr, nullptr);
  const std::string erase = "\r\033[K", n = program_name();
  EXPECT_EQ(contents(err), "\r50%\033[K" + erase + n + ": a message\n" + "\r50%\033[K" + erase + "\r50%\033[K" + erase +
                               n + ": question? " + "\r70%\033[K" + erase);
  EXPECT_EQ(contents(out), "a line\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(Progress, NothingAtAllWhenTheErrorStreamIsNoTerminal) {
  FILE* err = std::tmpfile();
  set_streams(nullptr, err);
  {
    Progress p(100);
    p.add_done(50);
    report("%s: plain\n");
  }
  set_streams(nullptr, nullptr);
  EXPECT_EQ(contents(err), std::string(program_name()) + ": plain\n");
  std::fclose(err);
}

TEST(ProgressShare, NotesUpToItsLimitOnceAndGivesEverythingBack) {
  SKIP_ON_WINDOWS("a progress line on a pseudo-terminal");
  ozarn_test::ErrorOnTerminal terminal;
  Progress p(1000);
  struct Step {
    bool add;  // add(n), else reach(n)
    uint64_t n;
    int64_t partial;  // what is noted after the step
  } steps[] = {
      {false, 30, 30},  {false, 20, 30},  // a second reading from the start adds nothing
      {true, 50, 80},   {false, 80, 80},  {true, 40, 100},  // never past the limit of 100
      {false, 500, 100}, {true, 1, 100},
  };
  {
    ProgressShare share(100);
    for (const Step& s : steps) {
      if (s.add)
        share.add(s.n);
      else
        share.reach(s.n);
      EXPECT_EQ(progress_partial(), s.partial) << s.add << " " << s.n;
      EXPECT_EQ(share.noted(), static_cast<uint64_t>(s.partial));
    }
    ProgressShare other;  // another entry beside it
    other.add(7);
    EXPECT_EQ(progress_partial(), 107);
  }
  EXPECT_EQ(progress_partial(), 0);
}

TEST(ProgressShare, PiecesAddedFromSeveralThreads) {
  SKIP_ON_WINDOWS("a progress line on a pseudo-terminal");
  ozarn_test::ErrorOnTerminal terminal;
  Progress p(1 << 20);
  {
    ProgressShare share(30000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&share] {
        for (int i = 0; i < 5000; ++i) share.add(1);
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(share.noted(), 30000u);  // 40000 added, capped
    EXPECT_EQ(progress_partial(), 30000);
  }
  EXPECT_EQ(progress_partial(), 0);
}

TEST(ProgressShare, NothingNotedWithoutAProgressLine) {
  FILE* err = std::tmpfile();
  set_streams(nullptr, err);
  {
    Progress p(100);
    ProgressShare share;
    share.add(60);
    progress_note(5);
    EXPECT_EQ(share.noted(), 60u);
    EXPECT_EQ(progress_partial(), 0);
  }
  EXPECT_EQ(progress_partial(), 0);
  set_streams(nullptr, nullptr);
  std::fclose(err);
}

}  // namespace
