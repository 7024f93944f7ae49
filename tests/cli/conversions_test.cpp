// The value conversions of the option scan, checked in-process where the
// result (which code, which number) is not visible from outside.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/options.h"

namespace {

using namespace ozarn;

// Text of digits alone is read as decimal; a 0x prefix or a hex letter makes it hex. So "0x3A" and
// "003a" both give 3*16+10 = 58, while "52" stays 52 and "0x52" gives 82. Signs, spaces and a
// second prefix are rejected.
TEST(Conversions, PinnedCodeForms) {
  struct Case {
    const char* text;
    int id;  // 0: rejected
  } cases[] = {
      {"0x3A", 58}, {"0X3a", 58}, {"3a", 58},  {"003a", 58}, {"58", 58}, {"0052", 52}, {"52", 52}, {"0x52", 82},
      {"1", 1},     {"82", 82},   {"83", 0},   {"0", 0},     {"", 0},    {"0x", 0},    {"3g", 0},  {"+5", 0},
      {"-5", 0},    {" 5", 0},    {"5 ", 0},   {"0x0x3a", 0}, {"ffff", 0}, {"10000", 0}, {"fffff", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    // A null pointer stands for rejection and is compared as 0, which cannot hide an accepted id
    // because "0" is itself a rejected row.
    const BchCode* code = parse_pinned_code(c.text);
    EXPECT_EQ(code ? code->id : 0, c.id) << c.text;
  }
}

TEST(Conversions, LenientInteger) {
  struct Case {
    const char* text;
    long long v;
  } cases[] = {{"3", 3}, {" 3", 3}, {"+3", 3}, {"-1", -1}, {"3x", 3}, {"x", 0}, {"", 0}, {"=3", 0}, {"\t7", 7}};
  for (const auto& c : cases) EXPECT_EQ(lenient_integer(c.text), c.v) << c.text;
  EXPECT_GT(lenient_integer("99999999999999999999999"), 7);  // saturates; never wraps into range
  // lenient_integer gives 0 for "x" as well as for a real zero; this predicate tells the two
  // apart, looking past leading blanks and one sign.
  struct Start {
    const char* text;
    bool digit;
  } starts[] = {{"3", true}, {" +3", true}, {"-1", true}, {"3x", true}, {"\t7", true},
                {"x", false}, {"", false}, {"+", false}, {" -x", false}, {"=3", false}};
  for (const auto& c : starts) EXPECT_EQ(starts_with_integer(c.text), c.digit) << c.text;
}

TEST(Conversions, StrictInteger) {
  long long v = 0;
  EXPECT_TRUE(strict_integer("1024", &v));
  EXPECT_EQ(v, 1024);
  EXPECT_TRUE(strict_integer(" +5", &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(strict_integer("-1", &v));
  EXPECT_EQ(v, -1);
  // Leading blanks and a sign pass, but the number must run to the end of the text and fit: "5 "
  // fails where " +5" succeeds.
  for (const char* bad : {"", " ", "2x", "5 ", "0x10", "99999999999999999999999", "+"})
    EXPECT_FALSE(strict_integer(bad, &v)) << bad;
}

// The longest plain decimal prefix counts, so "1e" drops its unfinished exponent and gives 1. The
// inf, nan and 0x10 rows differ from strtod, which would accept all three.
TEST(Conversions, LenientDecimal) {
  struct Case {
    const char* text;
    double v;
  } cases[] = {{"0.5", 0.5}, {"120", 120}, {" 2.5s", 2.5}, {".25", 0.25}, {"1e2", 100}, {"1e", 1},  {"3.", 3},
               {"abc", 0},   {"", 0},      {"inf", 0},     {"nan", 0},    {"0x10", 0},  {"-2", -2}, {"1e-1x", 0.1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(lenient_decimal(c.text), c.v) << c.text;
}

}  // namespace
