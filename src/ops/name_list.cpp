/*
 * Splits the bytes of a file or of standard input into names at each line feed or NUL, appending
 * them to the caller's list. Names split off before a read error stay in that list.
 */
#include "ops/name_list.h"

#include <cerrno>
#include <cstdio>

namespace ozarn {

namespace {

void take(std::string& name, bool nul, std::vector<std::string>& out) {
  if (!nul && !name.empty() && name.back() == '\r') name.pop_back();
  if (!name.empty()) out.push_back(std::move(name));
  // A moved-from string has no specified content, so it is emptied before the next name is built
  // in it.
  name.clear();
}

}  // namespace

bool read_name_list(const std::string& path, bool nul, std::vector<std::string>& out) {
  const bool from_stdin = path == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const char end = nul ? '\0' : '\n';
  std::string name;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == end)
        take(name, nul, out);
      else
        name.push_back(buf[i]);
    }
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  if (!from_stdin) std::fclose(f);
  if (failed) {
    errno = error ? error : EIO;
    return false;
  }
  take(name, nul, out);  // a last name without its separator
  return true;
}

}  // namespace ozarn
