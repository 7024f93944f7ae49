// Selectors and the date filter, against hand-computed UTC seconds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "ops/select.h"

namespace {

using namespace ozarn;

// A selector matches a path equal to it or lying below it, so what follows the prefix must be a
// slash or the end: "a/b" takes "a/b/c/d" but not "a/bc". Slashes ending the selector don't count,
// which is why "photos/" still matches plain "photos" and "/" matches everything. Case matters.
TEST(Selector, PrefixesEndAtSlash) {
  struct Case {
    const char* sel;
    const char* path;
    bool match;
  } cases[] = {
      {"photos", "photos/a.jpg", true},     {"photos", "photos2/a.jpg", false}, {"photos", "photos", true},
      {"photos", "photos/", true},          {"photos/", "photos/sub/b.jpg", true}, {"photos//", "photos/a.jpg", true},
      {"photos/", "photos", true},          {"photos", "photo", false},         {"photos/a.jpg", "photos/a.jpg", true},
      {"photos/a.jpg", "photos/a.jpg2", false}, {"photos/a.jpg", "photos/b.jpg", false}, {"/", "anything", true},
      {"", "x/y", true},                    {"///", "", true},                  {"Photos", "photos/a", false},
      {"a/b", "a/b/c/d", true},             {"a/b", "a/bc", false},             {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(selector_matches(c.sel, c.path), c.match) << c.sel << " vs " << c.path;
}

// No selectors at all means no restriction; otherwise one match is enough, as "b" alone admits
// "b/c".
TEST(Selector, AnyOfList) {
  EXPECT_TRUE(selectors_match("x", {}));
  EXPECT_TRUE(selectors_match("b/c", {"a", "b"}));
  EXPECT_FALSE(selectors_match("c", {"a", "b"}));
}

TEST(ParseDate, AcceptedForms) {
  // 2024-01-01T00:00:00Z = 1704067200; 2024-02-29 = 1709164800.
  struct Case {
    const char* text;
    // Only matters for a bare date, which then means the day's last second: 1970-01-01 gives 86399
    // instead of 0. A text with a time of day gives the same second either way.
    bool is_end;
    int64_t secs;
  } cases[] = {
      {"1970-01-01", false, 0},
      {"1970-01-01", true, 86399},
      {"2024-01-01", false, 1704067200},
      {"2024-01-01", true, 1704067200 + 86399},
      {"2024-02-29", false, 1709164800},
      {"2024-06-30T12:00:00", true, 1719748800},
      {"2024-06-30T12:00:00", false, 1719748800},
      {"2024-01-05 10:00:00", false, 1704067200 + 4 * 86400 + 36000},
      {"2024-01-05T10:00:00", false, 1704067200 + 4 * 86400 + 36000},
      {"9999-12-31T23:59:59", false, 253402300799},
  };
  for (const auto& c : cases) {
    // A value that no row expects, so a call that succeeds without storing a result is noticed.
    int64_t got = -7;
    EXPECT_EQ(parse_date(c.text, c.is_end, &got), 0) << c.text;
    EXPECT_EQ(got, c.secs) << c.text;
  }
}

// The form is strict: fixed digit counts, real calendar days (2023 has no February 29), no second
// 60, nothing before 1970, and no spaces, sign or zone letter around it.
TEST(ParseDate, RejectedForms) {
  for (const char* t : {"2023-02-29", "2024-02-30", "2024-04-31", "2024-1-5", "2024/01/05", "2024-01-05T24:00:00",
                        "2024-01-05T23:60:00", "2024-01-05T23:59:60", "1969-12-31", "2024-00-10", "2024-13-01",
                        "2024-01-00", "2024-01-32", "", "2024-01-05T10:00", "2024-01-05X10:00:00",
                        "2024-01-05T10-00:00", "+024-01-05", "2024-01-05 ", " 2024-01-05", "2024-01-05T10:00:00Z",
                        "abcd-ef-gh"}) {
    int64_t got = -7;
    EXPECT_EQ(parse_date(t, false, &got), -1) << t;
    EXPECT_EQ(parse_date(t, true, &got), -1) << t;
    // Failure must leave the caller's value alone, for start and end parsing alike.
    EXPECT_EQ(got, -7) << t;
  }
}

TEST(DateFilter, Matching) {
  int64_t day = 1704067200;  // 2024-01-01
  // Start, end and year come first. Both bounds are inclusive, so the day's last second is day +
  // 86399 and day + 86400 is already outside.
  DateFilter one_day{day, day + 86399, 0, {}};
  DateFilter none{};
  // An end of -1 sets no upper bound, so the year alone stops the match after 1735689599.
  DateFilter y2024_from_june{1717200000, -1, 2024, {}};  // 2024-06-01
  // Start lies after end, so nothing can pass: day is below the start, and day + 86400 is above
  // the end.
  DateFilter inverted{day + 86400, day, 0, {}};
  DateFilter noon_end{-1, 1719748800, 0, {}};
  struct Case {
    const DateFilter* f;
    int64_t t;
    bool match;
  } cases[] = {
      {nullptr, -5, true},
      {&none, 123, true},
      {&one_day, day, true},
      {&one_day, day + 86399, true},
      {&one_day, day - 1, false},
      {&one_day, day + 86400, false},
      {&one_day, -100, false},  // before 1970 never passes a start bound
      {&y2024_from_june, 1717200000, true},
      {&y2024_from_june, 1735689599, true},   // 2024-12-31T23:59:59
      {&y2024_from_june, 1735689600, false},  // 2025-01-01
      {&y2024_from_june, 1717199999, false},
      {&inverted, day, false},
      {&inverted, day + 86400, false},
      {&noon_end, 1719748800, true},
      {&noon_end, 1719748801, false},
  };
  for (const auto& c : cases) EXPECT_EQ(date_filter_matches(c.f, c.t), c.match) << c.t;
  EXPECT_FALSE(date_filter_active(nullptr));
  EXPECT_FALSE(date_filter_active(&none));
  EXPECT_TRUE(date_filter_active(&one_day));
  // A year by itself makes the filter active, with both bounds left open.
  DateFilter only_year{-1, -1, 1999, {}};
  EXPECT_TRUE(date_filter_active(&only_year));
  EXPECT_FALSE(date_filter_matches(&only_year, 0));
  EXPECT_TRUE(date_filter_matches(&only_year, 915148800));  // 1999-01-01
}

// An archive can hold any 64-bit mtime.  Times whose UTC year still fits the
// calendar record but not year + 1900 must simply not match (this overflowed).
TEST(DateFilter, ExtremeTimesFromArchives) {
  DateFilter y2024{-1, -1, 2024, {}};
  // 365.2425 days of 86400 seconds. Multiplying by it lands close to the wanted year, which is
  // near enough to reach the edges of a 32-bit year count.
  const int64_t year_seconds = 31556952;  // mean Gregorian year
  for (int64_t t : {INT64_MIN, INT64_MAX, (int64_t{INT32_MAX} - 100 + 1900 - 1970) * year_seconds,
                    (int64_t{INT32_MAX} - 1 + 1900 - 1970) * year_seconds, (int64_t{INT32_MIN} + 10) * year_seconds})
    EXPECT_FALSE(date_filter_matches(&y2024, t)) << t;
}

}  // namespace
