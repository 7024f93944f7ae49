/*
 * Checks two small helpers: byte counts written in binary units, and the program name cut from a
 * path.
 */
#include <gtest/gtest.h>

#include "common/diag.h"
#include "common/size_text.h"

namespace {

// The unit is chosen before rounding, so 1048575 stays in KiB and shows as 1024.0; above TiB only
// the number grows.
TEST(FormatSize, UnitsAndRounding) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741824ull, "1.0 GiB"},
      {1099511627776ull, "1.0 TiB"},
      {1099511627776ull * 2048, "2048.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ozarn::format_size(c.n), c.text) << c.n;
}

TEST(ProgramName, TextAfterLastSlash) {
  ozarn::set_program_name("/opt/x/bin/ozarn");
  EXPECT_STREQ(ozarn::program_name(), "ozarn");
  ozarn::set_program_name("tool");
  EXPECT_STREQ(ozarn::program_name(), "tool");
  ozarn::set_program_name("dir/");
  EXPECT_STREQ(ozarn::program_name(), "");
}

}  // namespace
