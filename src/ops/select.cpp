// Entry selection.  A selector names a stored path or a directory prefix of
// one ("photos" and "photos/" both cover "photos/a.jpg", not "photos2/");
// the date filter bounds the modification time in UTC.
#include "ops/select.h"

#include <cstring>
#include <ctime>

#include "ops/exclude.h"
#include "platform/system.h"

namespace ozarn {

bool selector_matches(const char* selector, const char* path) {
  size_t n = std::strlen(selector);
  while (n > 0 && selector[n - 1] == '/') --n;
  if (n == 0) return true;
  if (std::strncmp(selector, path, n) != 0) return false;
  // strncmp equal over n bytes means path has at least n bytes.
  return path[n] == '\0' || path[n] == '/';
}

bool selectors_match(const char* path, const std::vector<std::string>& selectors) {
  if (selectors.empty()) return true;
  for (const auto& s : selectors)
    if (selector_matches(s.c_str(), path)) return true;
  return false;
}

namespace {

bool digits(const char* p, int count, int* value) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (or a space for the T), read as UTC.
// The fields are converted to seconds and back; a day that does not exist
// (2023-02-29) comes back different and is refused.
int parse_date(const char* text, bool is_end, int64_t* out) {
  size_t len = std::strlen(text);
  if (len != 10 && len != 19) return -1;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(text, 4, &year) || text[4] != '-' || !digits(text + 5, 2, &month) || text[7] != '-' ||
      !digits(text + 8, 2, &day))
    return -1;
  if (len == 19) {
    if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':' || !digits(text + 11, 2, &hour) ||
        !digits(text + 14, 2, &minute) || !digits(text + 17, 2, &second))
      return -1;
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59)
    return -1;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t t = os::utc_seconds(&tm);
  if (t == -1) return -1;
  struct tm back;
  if (!os::utc_time(t, &back)) return -1;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
      back.tm_min != minute || back.tm_sec != second)
    return -1;
  int64_t secs = t;
  if (is_end && len == 10) secs += 86399;
  *out = secs;
  return 0;
}

bool date_filter_active(const DateFilter* f) { return f && (f->start >= 0 || f->end >= 0 || f->year != 0); }

bool date_filter_matches(const DateFilter* f, int64_t mtime) {
  if (!f) return true;
  if (f->start >= 0 && mtime < f->start) return false;
  if (f->end >= 0 && mtime > f->end) return false;
  if (f->year != 0) {
    struct tm tm;
    // tm_year + 1900 can overflow for the far-off times an archive may hold.
    if (!os::utc_time(mtime, &tm) || int64_t{tm.tm_year} + 1900 != f->year) return false;
  }
  return true;
}

bool entry_selected(const char* path, int64_t mtime, const std::vector<std::string>& selectors,
                    const DateFilter* filter) {
  return selectors_match(path, selectors) && date_filter_matches(filter, mtime) &&
         !(filter && path_excluded(path, filter->excludes));
}

}  // namespace ozarn
