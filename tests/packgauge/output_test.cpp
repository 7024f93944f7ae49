// Where the companion's results go: the bench chart is written as every
// output file is (through a link to the file it names, never over a FIFO or
// device), and a standard output that cannot be written is an I/O error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gauge_support.h"

namespace {

using gauge_test::run_gauge;
using ozarn_test::TempDir;

namespace fs = std::filesystem;

std::string text_of(const std::string& path) {
  auto bytes = ozarn_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

bool is_link(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

TEST(GaugeOutput, ChartFollowsLinksAndNeverReplacesSpecialFiles) {
  SKIP_ON_WINDOWS("a FIFO and symbolic links made by the test");
  TempDir dir;
  gauge_test::make_tree(dir.path(), "t", 1);
  ozarn_test::make_dir(dir / "out");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ozarn_test::write_file(dir / "out/old.svg", std::string("old chart\n"));
  ASSERT_EQ(symlink("out/old.svg", (dir / "to-old").c_str()), 0);
  ASSERT_EQ(symlink("out/new.svg", (dir / "to-new").c_str()), 0);  // dangling: its file is made
  ASSERT_EQ(symlink("fifo", (dir / "to-fifo").c_str()), 0);
  struct {
    const char* svg;
    int status;
    const char* err;      // a part of the message; "" for none
    const char* written;  // the file that must hold the chart; "" for none
  } cases[] = {
      {"fifo", 2, "ozarn-packgauge: fifo exists and is not a regular file; not overwritten\n", ""},
      {"to-fifo", 2, "ozarn-packgauge: to-fifo exists and is not a regular file; not overwritten\n", ""},
      {"to-old", 0, "", "out/old.svg"},
      {"to-new", 0, "", "out/new.svg"},
      {"out", 2, "ozarn-packgauge: cannot write out: Is a directory\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svg);
    auto r = run_gauge({"bench", "--tools", "gzip", "--levels", "1", "--svg", c.svg, "t"}, dir.path(),
                       {"TMPDIR=" + dir.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");  // refused before anything ran
    }
    if (*c.written) {
      EXPECT_TRUE(text_of(dir / c.written).starts_with("<svg ")) << c.written;
    }
  }
  struct stat st;
  ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const char* link : {"to-old", "to-new", "to-fifo"}) EXPECT_TRUE(is_link(dir / link)) << link;
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".ozarn-tmp-")) << e.path();
  for (const auto& e : fs::directory_iterator(dir / "out"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".ozarn-tmp-")) << e.path();
}

// Every mode that prints, into a full device: status 2 and one message,
// for output small enough to wait in the buffer and large enough not to.
TEST(GaugeOutput, FailedStandardOutputIsAnIoError) {
  SKIP_ON_WINDOWS("a shell redirection to a full device");
  TempDir dir;
  gauge_test::make_tree(dir.path(), "t", 2);
  gauge_test::sh(dir.path(), ozarn_test::ozarn_binary() + " -c t t.ozarn > /dev/null");
  std::string many = "big";
  ozarn_test::make_dir(dir / many);
  for (int i = 0; i < 300; ++i) ozarn_test::write_file(dir / many + "/file-" + std::to_string(i), std::to_string(i));
  gauge_test::sh(dir.path(), ozarn_test::ozarn_binary() + " -c big big.ozarn > /dev/null");
  const char* commands[] = {"list t.ozarn", "list --json t.ozarn", "list --json big.ozarn", "list big.ozarn",
                            "tools", "tools --json", "scan .", "scan --json .", "--help"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto r = ozarn_test::run_program(
        "sh", {"-c", std::string(OZARN_PACKGAUGE_BINARY) + " " + command + " > /dev/full"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("ozarn-packgauge: cannot write standard output: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The same command with somewhere to write succeeds.
    auto ok = ozarn_test::run_program("sh", {"-c", std::string(OZARN_PACKGAUGE_BINARY) + " " + command}, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
  }
}

}  // namespace
