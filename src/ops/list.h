#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "format/archive_input.h"
#include "ops/select.h"

namespace ozarn {

// -l, -i, -tr: from the headers alone.  Exit status 0, 2 or 3.  The archive
// is read from input when one is given, else opened by its name.
int list_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                 const ArchiveInput* input = nullptr);
int inspect_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                    const ArchiveInput* input = nullptr);
int tree_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                 const ArchiveInput* input = nullptr);

// The line printed when no entry was selected, or nullptr when nothing is
// printed (no selectors and no active date filter).
const char* no_match_message(bool have_selectors, const DateFilter* filter);

// "%Y-%m-%d %H:%M:%S UTC", or "-" when the time has no calendar date
// (anything before 1970 included).
void format_mtime_utc(int64_t mtime, char out[32]);
// The 10-character mode text ("drwxr-xr-x", "-rwsr-xr-x", ...), zero-terminated.
void format_mode_symbolic(bool is_directory, uint32_t mode, char out[11]);

// One node of the -tr tree.  Children are kept in ascending byte order of
// their names, which is also the order they are printed in.
struct TreeNode {
  std::string name;
  bool is_directory = true;
  uint64_t size = 0;  // original size of a file, 0 for a directory
  std::map<std::string, std::unique_ptr<TreeNode>> children;

  TreeNode() = default;
  TreeNode(std::string n, bool dir, uint64_t sz) : name(std::move(n)), is_directory(dir), size(sz) {}
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;
  ~TreeNode();  // releases the subtree without deep recursion
};

// The child of that name, found or added.  A file request never changes an
// existing node; a directory request turns a file node into a directory.
TreeNode& tree_child(TreeNode& parent, const std::string& name, bool is_directory, uint64_t size);
// Prints the node's children below it, recursively, each line starting with prefix.
void tree_print(const TreeNode& node, const std::string& prefix);
// Counts every node below node: directories and everything else.
void tree_count(const TreeNode& node, uint32_t* directories, uint32_t* files);

}  // namespace ozarn
