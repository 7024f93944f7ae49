// Input collection: resolves and walks the inputs into one list sorted by
// stored path, and drops unreadable files and the archive being written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ozarn {

struct InputEntry {
  std::string disk_path;
  std::string stored_path;  // relative, '/'-separated, directories end with '/'
  bool is_directory = false;
  uint32_t mode = 0;        // st_mode & 0xfff
  int64_t mtime = 0;
};
using InputList = std::vector<InputEntry>;

// 0, or -1 after a fatal input error (reported).  exclude may be null.
int collect_inputs(const std::vector<std::string>& inputs, const char* exclude, const char* exclude_label,
                   InputList& out, size_t* skipped);
// Absolute, lexically normalised, no trailing '/' (except the root); false
// when it cannot be formed within PATH_MAX.
bool resolve_path(const char* path, std::string& out);
// The path itself when it begins with '/', else cwd + '/' + path (no normalisation).
std::string absolute_path(const char* path);

}  // namespace ozarn
