// Standard output that cannot be written (a full disk): every mode that
// prints there ends with status 2 and one message, and does its work as it
// would otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/support.h"

namespace {

// The program with standard output on /dev/full.
ozarn_test::RunResult run_into_full(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> sh = {"-c", "exec \"$@\" >/dev/full", "sh", ozarn_test::ozarn_binary()};
  sh.insert(sh.end(), args.begin(), args.end());
  return ozarn_test::run_program("sh", sh, cwd);
}

TEST(StdoutErrors, AFullStandardOutputIsAnIoError) {
  ozarn_test::TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {ozarn_test::dir_entry("d/"),
                                              ozarn_test::file_entry("d/f.txt", ozarn_test::text_bytes(3000, 7))});
  ozarn_test::make_dir(dir / "in");
  ozarn_test::write_file(dir / "in/g.txt", std::string("gg\n"));
  const std::string message = "ozarn: cannot write standard output: No space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string made;  // a file the run still makes, or ""
  } cases[] = {
      {{"-l", "a.ozarn"}, ""},
      {{"-t", "a.ozarn"}, ""},
      {{"-i", "a.ozarn"}, ""},
      {{"-tr", "a.ozarn"}, ""},
      {{"-h"}, ""},
      {{"-r", "a.ozarn", "rep"}, "rep/d/f.txt"},
      {{"-d", "a.ozarn", "out"}, "out/d/f.txt"},
      {{"-c", "in", "c.ozarn"}, "c.ozarn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Into a pipe all is well.
    auto fine = ozarn_test::run_ozarn(c.args, dir.path());
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_NE(fine.out, "");
    if (!c.made.empty()) {
      const auto made = ozarn_test::read_file(dir / c.made);
      std::filesystem::remove_all(dir / c.made.substr(0, c.made.find('/')));
      auto r = run_into_full(c.args, dir.path());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(ozarn_test::read_file(dir / c.made), made);  // the work is done all the same
      continue;
    }
    auto r = run_into_full(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message);
  }
  // A damaged entry keeps its own status: the worse of the two.
  auto bytes = ozarn_test::read_file(dir / "c.ozarn");
  bytes[bytes.size() - 30] ^= 0xff;
  ozarn_test::write_file(dir / "bad.ozarn", bytes);
  auto r = run_into_full({"-t", "bad.ozarn"}, dir.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(message), std::string::npos);
}

}  // namespace
