// Entry selection: path selectors and the date filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ozarn {

struct DateFilter {
  int64_t start = -1;  // inclusive, UTC seconds; -1 unset
  int64_t end = -1;    // inclusive, UTC seconds; -1 unset
  int year = 0;        // UTC calendar year; 0 unset
  // Exclude patterns, carried with the date bounds to every reading mode:
  // an entry they match is not selected.
  std::vector<std::string> excludes;
};

bool selector_matches(const char* selector, const char* path);
bool selectors_match(const char* path, const std::vector<std::string>& selectors);
// 0 and the seconds, or -1.  A 10-character end bound is the last second of its day.
int parse_date(const char* text, bool is_end, int64_t* out);
bool date_filter_active(const DateFilter* filter);
bool date_filter_matches(const DateFilter* filter, int64_t mtime);
// Selected by the selectors, the date bounds and the exclude patterns.
bool entry_selected(const char* path, int64_t mtime, const std::vector<std::string>& selectors,
                    const DateFilter* filter);

}  // namespace ozarn
