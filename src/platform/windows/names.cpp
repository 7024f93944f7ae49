// What a name can be on Windows, and the roots of its paths.
#include <cctype>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace ozarn::os {

namespace {

// Tests one component, already split off at '/', against the rules of Windows names. Empty, "."
// and ".." pass, so doubled or trailing slashes do no harm.
bool component_can_be_held(const std::string& c) {
  if (c.empty() || c == "." || c == "..") return true;
  if (!is_utf8(c)) return false;
  // A zero byte is caught by the first test; strchr would otherwise match it against the end of
  // its list.
  for (unsigned char ch : c)
    if (ch < 0x20 || std::strchr("<>:\"|?*\\", ch)) return false;
  // Windows drops trailing dots and spaces, so the file would land under another name.
  if (c.back() == '.' || c.back() == ' ') return false;
  // The device names, also with an extension ("nul.txt") and spaces before it.
  std::string base = c.substr(0, c.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static const char* const DEVICES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : DEVICES)
    if (base == d) return false;
  // "com1.log" is cut to "com1", raised to "COM1" and refused; "COM0" and "COM10" pass.
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
      base[3] <= '9')
    return false;
  return true;
}

}  // namespace

// On failure bad, if given, receives the offending component alone, not the whole name.
bool name_can_be_held(const std::string& rel, std::string* bad) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string c = rel.substr(i, j - i);
    if (!component_can_be_held(c)) {
      if (bad) *bad = c;
      return false;
    }
    i = j + 1;
  }
  return true;
}

size_t root_length(const std::string& p) {
  auto sep = [&](size_t i) { return i < p.size() && (p[i] == '/' || p[i] == '\\'); };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) return sep(2) ? 3 : 2;
  if (sep(0) && sep(1)) {
    // //server/share/
    size_t i = 2, parts = 0;
    // Stops just past the second separator: "//server/share/x" gives 15, and "//server/share" its
    // full length, 14.
    while (i < p.size() && parts < 2) {
      if (sep(i)) ++parts;
      ++i;
    }
    return i;
  }
  return sep(0) ? 1 : 0;
}

}  // namespace ozarn::os
