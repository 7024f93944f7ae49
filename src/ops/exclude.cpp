// The glob matcher runs as a set of reachable text positions carried
// through the pattern one element at a time, so its cost is bounded by
// pattern length times text length whatever the stars (no backtracking).
#include "ops/exclude.h"

#include <algorithm>
#include <cstdint>

namespace ozarn {

namespace {

enum class Kind : uint8_t { literal, any, set, star, globstar, globstar_dir };

struct Element {
  Kind kind = Kind::literal;
  char c = 0;               // literal
  std::string_view body;    // set: the text between '[' (and '!' or '^') and ']'
  bool negated = false;     // set
};

Element make(Kind kind, char c = 0) {
  Element e;
  e.kind = kind;
  e.c = c;
  return e;
}

// The end of a set that starts at pattern[i] == '[', or npos when unclosed.
size_t set_end(std::string_view p, size_t i, size_t* body_start, bool* negated) {
  size_t j = i + 1;
  *negated = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (*negated) ++j;
  *body_start = j;
  if (j < p.size() && p[j] == ']') ++j;  // a ']' first belongs to the set
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j : std::string_view::npos;
}

std::vector<Element> parse(std::string_view p) {
  std::vector<Element> out;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        while (i + 1 < p.size() && p[i + 1] == '*') ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') {
          ++i;
          out.push_back(make(Kind::globstar_dir));
        } else {
          out.push_back(make(Kind::globstar));
        }
      } else {
        out.push_back(make(Kind::star));
      }
    } else if (c == '?') {
      out.push_back(make(Kind::any));
    } else if (c == '[') {
      size_t body = 0;
      bool negated = false;
      const size_t end = set_end(p, i, &body, &negated);
      if (end == std::string_view::npos) {
        out.push_back(make(Kind::literal, c));
      } else {
        Element e = make(Kind::set);
        e.body = p.substr(body, end - body);
        e.negated = negated;
        out.push_back(e);
        i = end;
      }
    } else if (c == '\\' && i + 1 < p.size()) {
      out.push_back(make(Kind::literal, p[++i]));
    } else {
      out.push_back(make(Kind::literal, c));
    }
  }
  return out;
}

bool in_set(const Element& e, char c) {
  bool found = false;
  const std::string_view b = e.body;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i + 2 < b.size() && b[i + 1] == '-') {
      const auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 2]);
      const auto u = static_cast<unsigned char>(c);
      if (u >= lo && u <= hi) found = true;
      i += 2;
    } else if (b[i] == c) {
      found = true;
    }
  }
  return found != e.negated;
}

bool one_char(const Element& e, char c) {
  switch (e.kind) {
    case Kind::literal:
      return e.c == c;
    case Kind::any:
      return c != '/';
    case Kind::set:
      return c != '/' && in_set(e, c);
    default:
      return false;
  }
}

// Runs of components of the path, as [begin, end) offsets.
std::vector<size_t> component_starts(std::string_view path) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/') starts.push_back(i + 1);
  return starts;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const std::vector<Element> elements = parse(pattern);
  const size_t n = text.size();
  // reach[j]: the pattern read so far matches text[0, j).
  std::vector<uint8_t> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Element& e : elements) {
    std::fill(next.begin(), next.end(), 0);
    bool open = false;  // a star run reaches this position
    switch (e.kind) {
      case Kind::star:
        for (size_t j = 0; j <= n; ++j) {
          if (j > 0 && text[j - 1] == '/') open = false;
          open = open || reach[j];
          next[j] = open;
        }
        break;
      case Kind::globstar:
        for (size_t j = 0; j <= n; ++j) next[j] = open = open || reach[j];
        break;
      case Kind::globstar_dir:
        // Nothing, or any text that ends with '/'.
        for (size_t j = 0; j <= n; ++j) {
          next[j] = reach[j] || (j > 0 && text[j - 1] == '/' && open);
          open = open || reach[j];
        }
        break;
      default:
        for (size_t j = 0; j < n; ++j)
          if (reach[j] && one_char(e, text[j])) next[j + 1] = 1;
        break;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

bool path_excluded(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  const std::vector<size_t> starts = component_starts(path);
  std::vector<size_t> ends;
  for (size_t k = 1; k < starts.size(); ++k) ends.push_back(starts[k] - 1);
  ends.push_back(path.size());
  for (const std::string& pattern : patterns) {
    std::string_view p = pattern;
    const bool anchored = !p.empty() && p.front() == '/';
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;
    // Without '/' or "**" a pattern can only match a single component.
    const bool single = p.find('/') == std::string_view::npos && p.find("**") == std::string_view::npos;
    for (size_t a = 0; a < starts.size() && (!anchored || a == 0); ++a)
      for (size_t b = a; b < (single ? a + 1 : ends.size()); ++b)
        if (glob_match(p, path.substr(starts[a], ends[b] - starts[a]))) return true;
  }
  return false;
}

}  // namespace ozarn
