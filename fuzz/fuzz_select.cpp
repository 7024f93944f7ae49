// Entry selection: parse_date, selector_matches / selectors_match and the
// date filter, each against a reference written here from the rules alone
// (civil-day arithmetic instead of timegm/gmtime, plain byte comparison).
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ops/select.h"

using namespace ozarn;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts the leap day last, so month lengths before it never vary. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: y = -1
  // gives -400 / 400 = -1, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t year_of_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the last day of an era, doe = 146096, this
  // gives (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February belong to the March-based year before, so they add one to get back to the
  // civil year.
  return yoe + era * 400 + (m <= 2);
}

// The caller guarantees that s holds at + n characters. On failure *v may keep a partial value.
bool ref_digits(const std::string& s, size_t at, size_t n, int* v) {
  *v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *v = *v * 10 + (s[i] - '0');
  }
  return true;
}

// Writes *out only on success. A date without a time means its midnight, or 23:59:59 of that day
// when is_end is set.
bool ref_parse_date(const std::string& s, bool is_end, int64_t* out) {
  // Must come first: the fixed indexes below rely on one of these two lengths.
  if (s.size() != 10 && s.size() != 19) return false;
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!ref_digits(s, 0, 4, &y) || s[4] != '-' || !ref_digits(s, 5, 2, &mo) || s[7] != '-' || !ref_digits(s, 8, 2, &d))
    return false;
  if (s.size() == 19 && ((s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':' || !ref_digits(s, 11, 2, &h) ||
                         !ref_digits(s, 14, 2, &mi) || !ref_digits(s, 17, 2, &se)))
    return false;
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return false;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets 29 days in 2000 but 28 in 2100. The month range was checked above, so the index
  // is valid.
  int last = month_days[mo - 1] + (mo == 2 && leap);
  if (d < 1 || d > last) return false;
  *out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se + (is_end && s.size() == 10 ? 86399 : 0);
  return true;
}

// Matches whole path components: "docs/" selects "docs" and "docs/a" but not "docs2". An empty
// selector, or one of slashes only, selects every path.
bool ref_selector(std::string s, const std::string& p) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return true;
  return p.compare(0, s.size(), s) == 0 && (p.size() == s.size() || p[s.size()] == '/');
}

// The text as the C interface sees it: up to the first zero byte.
std::string as_c_text(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  FuzzedDataProvider in(data, size);

  // Dates.
  const bool is_end = in.ConsumeBool();
  const std::string date = as_c_text(in.ConsumeRandomLengthString(32));
  int64_t got = -1, want = -1;
  const bool ok = parse_date(date.c_str(), is_end, &got) == 0;
  FUZZ_CHECK(ok == ref_parse_date(date, is_end, &want));
  if (ok) FUZZ_CHECK(got == want);

  // Date filter.
  DateFilter filter;
  filter.start = in.ConsumeBool() ? -1 : in.ConsumeIntegral<int64_t>();
  filter.end = in.ConsumeBool() ? -1 : in.ConsumeIntegral<int64_t>();
  filter.year = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
  // Now and then a time near the ends of the calendar conversion.
  const int64_t year_seconds = 31556952;
  // The middle two lie near where a year counted from 1900 leaves the range of int.
  const int64_t edges[] = {0, (int64_t{INT_MAX} + 1900 - 1970) * year_seconds,
                           (int64_t{INT_MIN} + 1900 - 1970) * year_seconds, INT64_MAX, INT64_MIN};
  int64_t mtime = in.ConsumeIntegral<int64_t>();
  // The shift leaves an offset within 2^39 seconds, about 17,000 years either way. The sum is
  // unsigned because it may wrap at the INT64 ends.
  if (in.ConsumeBool())
    mtime = static_cast<int64_t>(static_cast<uint64_t>(edges[in.ConsumeIntegralInRange<int>(0, 4)]) +
                                 static_cast<uint64_t>(mtime >> 24));
  const bool active = filter.start >= 0 || filter.end >= 0 || filter.year != 0;
  FUZZ_CHECK(date_filter_active(&filter) == active);
  FUZZ_CHECK(date_filter_matches(nullptr, mtime));
  // Called for every mtime, even those whose result is not compared below.
  const bool matches = date_filter_matches(&filter, mtime);
  // Years are compared where the calendar conversion certainly works.
  if (mtime > -(int64_t{1} << 50) && mtime < (int64_t{1} << 50)) {
    bool ref = true;
    if (filter.start >= 0 && mtime < filter.start) ref = false;
    if (filter.end >= 0 && mtime > filter.end) ref = false;
    // Rounds down for times before 1970: mtime = -1 gives day -1, which falls in 1969, not day 0.
    int64_t days = mtime >= 0 ? mtime / 86400 : -((-mtime + 86399) / 86400);
    if (filter.year != 0 && year_of_days(days) != filter.year) ref = false;
    FUZZ_CHECK(matches == ref);
  }

  // Selectors.
  const std::string path = as_c_text(in.ConsumeRandomLengthString(64));
  std::vector<std::string> selectors;
  bool any = false;
  while (in.remaining_bytes() > 0 && selectors.size() < 8) {
    std::string s = as_c_text(in.ConsumeRandomLengthString(64));
    const bool m = selector_matches(s.c_str(), path.c_str());
    FUZZ_CHECK(m == ref_selector(s, path));
    any = any || m;
    selectors.push_back(std::move(s));
  }
  // An empty list selects everything; otherwise one matching selector is enough.
  FUZZ_CHECK(selectors_match(path.c_str(), selectors) == (selectors.empty() || any));
  return 0;
}
