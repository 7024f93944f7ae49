/*
 * Turns a byte count into short text by repeated division by 1024, so 1536 becomes "1.5 KiB".
 */
#include "common/size_text.h"

#include <cstdio>

namespace ozarn {

std::string format_size(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
  }
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n);
  int u = 0;
  for (; u < 4; ++u) {
    x /= 1024.0;
    if (x < 1024.0) break;
  }
  // Four divisions without a break leave u one past TiB.
  if (u == 4) u = 3;
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[u]);
  return buf;
}

}  // namespace ozarn
