// Lists of names read from a file or from standard input: the paths of
// --files-from and the patterns of --exclude-from.
#pragma once

#include <string>
#include <vector>

namespace ozarn {

// Reads the names of `path` ("-": standard input), one a line, or
// NUL-separated when `nul`.  Line mode drops a '\r' before each line feed.
// Empty names are skipped.  False with errno set when the file cannot be
// opened or read.
bool read_name_list(const std::string& path, bool nul, std::vector<std::string>& out);

}  // namespace ozarn
