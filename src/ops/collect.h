// Input collection: resolves and walks the inputs into one list sorted by
// stored path, and drops unreadable files and the archive being written.
#pragma once

#include <cstddef>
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
  uint64_t device = 0;      // st_dev and st_ino as seen by the walk, so that the
  uint64_t inode = 0;       // archive being written is recognised under any name
  uint64_t size = 0;        // st_size at collection time (files)
};
using InputList = std::vector<InputEntry>;

// How the inputs are collected beyond the defaults.
struct CollectRules {
  // Items whose stored path an exclude pattern matches are left out; an
  // excluded directory is not walked.
  std::vector<std::string> excludes;
  // Inputs from this index on came from a list file: each is stored under
  // its own relative path, not its last component.
  size_t listed_from = SIZE_MAX;
  // Directories named as inputs are walked.
  bool recursive = true;
};

// The stored path of a listed input: '/'-separated, relative, with "." and
// empty components dropped and no ".." left (each takes the component
// before it away; one at the top is dropped).  Empty for the top itself.
std::string listed_stored_path(const std::string& input);

// 0, or -1 after a fatal input error (reported).  exclude may be null; a
// file item that is the same file as exclude (same device and inode, or the
// same normalised path) is dropped, reported with exclude_label and counted.
// The disk paths of the dropped items go to excluded when it is given.
int collect_inputs(const std::vector<std::string>& inputs, const char* exclude, const char* exclude_label,
                   InputList& out, size_t* skipped, std::vector<std::string>* excluded = nullptr,
                   const CollectRules& rules = {});
// Absolute, lexically normalised, no trailing '/' (except the root); false
// when it cannot be formed within PATH_MAX.
bool resolve_path(const char* path, std::string& out);
// The path itself when it begins with '/', else cwd + '/' + path (no normalisation).
std::string absolute_path(const char* path);
// True when a and b name the same file-system object: equal normalised paths,
// or both exist and share device and inode (symbolic links followed).
bool same_file(const char* a, const char* b);

}  // namespace ozarn
