// Where repair writes the files of entries whose stored path cannot be
// trusted (broken by damage, or repeating the path of an earlier entry): a
// directory below the output directory whose name no entry of the archive
// starts with and that does not exist there yet, "lost+found" unless that
// is taken, else "lost+found.1", "lost+found.2", ...  Each such file is
// named there by its entry's offset in the archive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "format/entry_iterator.h"

namespace ozarn {

// The paths of the archive as a first walk (in the mode of the repair)
// meets them.
struct ArchivePaths {
  std::unordered_set<std::string> top_level;  // first components ("a" for "a/b.txt" and for "a")
  // Paths met more than once: the offset of the entry that keeps the path,
  // the first on the archive's own chain of headers (the chain from the
  // first entry, or one that reaches the end marker of the file) rather
  // than one found inside an entry, else the first.
  std::unordered_map<std::string, uint64_t> owner;
};
ArchivePaths survey_paths(const ArchiveInput& in, uint64_t size, WalkMode mode, const HeaderLayout& layout, uint64_t start);

class LostAndFound {
 public:
  explicit LostAndFound(std::unordered_set<std::string> taken) : taken_(std::move(taken)) {}
  // The path below the output directory (whose descriptor is out_fd) for
  // the entry at offset; the directory's name is chosen on first use.
  std::string name_for(int out_fd, uint64_t offset);
  // A path the walk meets, before the directory is chosen.
  void note(const std::string& path);
  // Whether a stored path lies in the chosen directory (an entry the first
  // walk did not meet): it goes there by its offset too.
  bool claims(const std::string& path) const;

 private:
  std::unordered_set<std::string> taken_;
  std::string dir_;
};

}  // namespace ozarn
