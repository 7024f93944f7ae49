// The paths of the entries that -d has read but not finished yet, so that
// work on one entry's target may go ahead of the entries before it only
// when none of them can change what it finds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/container.h"

namespace ozarn {

// The paths of the entries read but not finished yet, by hashes of their
// components (a collision only makes two paths look related).  A file's
// target may be looked at before the entries ahead of it are finished when
// none of them has its path, lies below it, or is a file on its way.
class PendingPaths {
 public:
  void add(const EntryRecord& rec) { update(rec, 1); }
  void remove(const EntryRecord& rec) { update(rec, -1); }
  bool related(const std::string& path) const {
    if (odd_ > 0) return true;
    bool odd = false;
    std::vector<uint64_t> h = prefixes(path, &odd);
    if (odd || h.empty()) return true;
    if (count(self_, h.back()) || count(below_, h.back())) return true;
    for (size_t i = 0; i + 1 < h.size(); ++i)
      if (count(files_, h[i])) return true;
    return false;
  }

 private:
  using Counts = std::unordered_map<uint64_t, int64_t>;
  // The hash of each leading run of components; odd when the path has an
  // empty or "." component (another spelling of a shorter path).
  static std::vector<uint64_t> prefixes(const std::string& path, bool* odd) {
    std::vector<uint64_t> out;
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i = 0;
    const size_t n = path.size() - (path.ends_with('/') ? 1 : 0);
    while (i <= n && n > 0) {
      size_t j = path.find('/', i);
      if (j == std::string::npos || j > n) j = n;
      if (j == i || (j == i + 1 && path[i] == '.')) *odd = true;
      for (size_t k = i; k < j; ++k) h = (h ^ static_cast<uint8_t>(path[k])) * 0x100000001b3ull;
      out.push_back(h);
      h = (h ^ '/') * 0x100000001b3ull;
      i = j + 1;
    }
    return out;
  }
  static bool count(const Counts& c, uint64_t h) {
    auto it = c.find(h);
    return it != c.end() && it->second > 0;
  }
  void update(const EntryRecord& rec, int64_t by) {
    bool odd = false;
    std::vector<uint64_t> h = prefixes(rec.path, &odd);
    if (odd || h.empty()) {
      odd_ += by;
      return;
    }
    self_[h.back()] += by;
    if (!rec.is_directory()) files_[h.back()] += by;
    for (size_t i = 0; i + 1 < h.size(); ++i) below_[h[i]] += by;
  }
  Counts self_, files_, below_;  // below_: the proper leading runs
  int64_t odd_ = 0;
};

}  // namespace ozarn
