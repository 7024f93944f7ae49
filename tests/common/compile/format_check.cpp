// Compiled by the tests, not linked: with CASE unset every call matches its
// template and the file compiles; each CASE holds one mismatch that must stop
// the build.
#include <string>

#include "common/diag.h"

namespace {
constexpr char MSG_PATH[] = "%s: cannot write %s: %s\n";
constexpr char LINE_COUNT[] = "%zu entries\n";
}  // namespace

using namespace ozarn;

void calls(const std::string& path, size_t n) {
#if CASE == 1
  report(MSG_PATH, path, "error");  // a std::string for %s
#elif CASE == 2
  say(LINE_COUNT, static_cast<int>(n));  // an int for %zu
#elif CASE == 3
  report(MSG_PATH, path.c_str());  // one argument short
#elif CASE == 4
  say("%s\n", path.c_str(), n);  // one argument too many
#else
  report(MSG_PATH, path.c_str(), "error");
  say(LINE_COUNT, n);
  say("%s\n", path.c_str());
  report("%s: done\n");
#endif
}
