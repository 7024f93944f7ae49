// An archive copied without its modification time (cp, a download, a copy
// to another disk) and then damaged in a stored path: a path no checksum
// covers, so only the record knows the right one.  The previous build
// restored it from the record; a reading that drops the record must not
// hand the file back under the damaged name with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using ozarn_test::read_file;
using ozarn_test::RunResult;
using ozarn_test::run_ozarn;
using ozarn_test::TempDir;
using ozarn_test::write_file;

// The flipped bit makes a letter a control character, or breaks UTF-8: no
// name anyone gives, so damage, whatever the archive file's time says.  A
// flip that leaves a name someone could give is the record's to doubt (see
// the same-size archive copied over one in the user campaign).
TEST(CopiedArchive, AFlippedPathBitIsRestoredOrReported) {
  for (const uint8_t bit : {uint8_t{0x40}, uint8_t{0x80}}) {
    SCOPED_TRACE(static_cast<int>(bit));
    TempDir t;
    ozarn_test::make_dir(t / "in");
    write_file(t / "in/Reassociate.h", ozarn_test::text_bytes(30000, 1));
    write_file(t / "in/other.bin", ozarn_test::random_bytes(20000, 2));
    ASSERT_EQ(run_ozarn({"-c", "--recovery", "5", "in", "a.ozarn"}, t.path()).status, 0);
    std::vector<uint8_t> a = read_file(t / "a.ozarn");
    const std::string name = "Reassociate";
    const auto at = std::search(a.begin(), a.end(), name.begin(), name.end());
    ASSERT_NE(at, a.end());
    *at ^= bit;  // 'R' -> 0x12, or 0xd2 followed by a letter
    write_file(t / "a.ozarn", a);  // a fresh file time, as a plain copy has

    for (const char* mode : {"-t", "-d"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args = {mode, "a.ozarn"};
      if (std::string(mode) == "-d") args = {"-d", "-y", "a.ozarn", "out"};
      RunResult r = run_ozarn(args, t.path());
      const bool right_name = r.out.find("in/Reassociate.h OK") != std::string::npos;
      EXPECT_TRUE(right_name || r.status != 0) << r.out << r.err;
    }
    EXPECT_EQ(read_file(t / "out/in/Reassociate.h"), ozarn_test::text_bytes(30000, 1));
  }
}

}  // namespace
