// Exclude patterns: glob_match against a backtracking matcher written here
// from the rules, and path_excluded against every run of components.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ops/exclude.h"

using namespace ozarn;

namespace {

// Finds the closing bracket first, then tests c against each member or range without stopping
// early, so *after is set on a hit and on a miss alike. For "[!a-c]x" with i = 0 the body starts
// at 2, the bracket closes at 5 and *after becomes 6.
bool ref_set(const std::string& p, size_t i, char c, size_t* after) {
  // p[i] == '['; *after is past the ']'; false when unclosed.
  size_t j = i + 1;
  bool neg = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (neg) ++j;
  const size_t body = j;
  // A ']' right after the opening (or after the negation sign) is a member, not the end.
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  if (j >= p.size()) return false;
  bool found = false;
  for (size_t k = body; k < j; ++k) {
    // A range needs both ends inside the body, so a '-' in first or last place is an ordinary
    // member. The ends compare as unsigned bytes, whatever the sign of char.
    if (k + 2 < j && p[k + 1] == '-') {
      if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(p[k]) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(p[k + 2]))
        found = true;
      k += 2;
    } else if (p[k] == c) {
      found = true;
    }
  }
  *after = j + 1;
  return true && (found != neg);
}

// Must find the same end as ref_set. When it returns false, ref_match takes the '[' as a literal
// character.
bool ref_has_set(const std::string& p, size_t i, size_t* after) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  if (j >= p.size()) return false;
  *after = j + 1;
  return true;
}

bool ref_match(const std::string& p, size_t i, const std::string& t, size_t k) {
  if (i == p.size()) return k == t.size();
  if (p[i] == '*') {
    size_t j = i;
    while (j < p.size() && p[j] == '*') ++j;
    if (j - i >= 2) {
      if (j < p.size() && p[j] == '/') {
        // "**/": nothing, or anything ending in '/'.
        if (ref_match(p, j + 1, t, k)) return true;
        for (size_t m = k; m < t.size(); ++m)
          if (t[m] == '/' && ref_match(p, j + 1, t, m + 1)) return true;
        return false;
      }
      for (size_t m = k; m <= t.size(); ++m)
        if (ref_match(p, j, t, m)) return true;
      return false;
    }
    for (size_t m = k; m <= t.size(); ++m) {
      if (ref_match(p, j, t, m)) return true;
      // Tested after the attempt at m, so a single star can stop in front of a '/' but cannot take
      // it in.
      if (m < t.size() && t[m] == '/') break;
    }
    return false;
  }
  // Stars are handled above because they can match nothing at the end of the text; all that
  // follows reads t[k].
  if (k == t.size()) return false;
  if (p[i] == '?') return t[k] != '/' && ref_match(p, i + 1, t, k + 1);
  size_t after = 0;
  if (p[i] == '[' && ref_has_set(p, i, &after))
    return t[k] != '/' && ref_set(p, i, t[k], &after) && ref_match(p, after, t, k + 1);
  if (p[i] == '\\' && i + 1 < p.size()) return p[i + 1] == t[k] && ref_match(p, i + 2, t, k + 1);
  return p[i] == t[k] && ref_match(p, i + 1, t, k + 1);
}

// Letters that make up interesting patterns and paths.
std::string small_text(FuzzedDataProvider& in, size_t max) {
  static const char alphabet[] = "ab/*?[]!^-\\.";
  std::string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, max);
  // The upper bound is inclusive, so sizeof - 2 leaves out the terminating zero.
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
    s += in.ConsumeBool() ? alphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof alphabet - 2)]
                          : in.ConsumeIntegral<char>();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  FuzzedDataProvider in(data, size);
  // Short lengths keep the exponential backtracking affordable.
  const std::string pattern = small_text(in, 12);
  const std::string text = small_text(in, 16);
  FUZZ_CHECK(glob_match(pattern, text) == ref_match(pattern, 0, text, 0));

  // path_excluded: some run of whole components (trailing '/' of both
  // dropped; a leading '/' anchors the pattern at the first component).
  std::string path = text;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string p = pattern;
  // Read before the leading slashes are stripped.
  const bool anchored = !p.empty() && p[0] == '/';
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  bool want = false;
  if (!path.empty() && !p.empty()) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < path.size(); ++i)
      if (path[i] == '/') starts.push_back(i + 1);
    // For "a/b/c" the starts are 0, 2 and 4: "b" matches the run from 2 to 3, while "/b" tries
    // only runs from 0 and fails.
    for (size_t a = 0; a < starts.size() && !want && (!anchored || a == 0); ++a)
      for (size_t b = starts[a]; b <= path.size() && !want; ++b)
        if ((b == path.size() || path[b] == '/') && ref_match(p, 0, path.substr(starts[a], b - starts[a]), 0))
          want = true;
  }
  // Gets the untrimmed strings, so the trimming of slashes is compared too.
  FUZZ_CHECK(path_excluded(text, {pattern}) == want);
  return 0;
}
