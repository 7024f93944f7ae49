// Exclude patterns: shell globs that leave paths out of an archive being
// written and out of the entries a reading mode selects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ozarn {

// Whole-text glob match.  '*' is any run of characters but '/', '?' one
// character but '/', "[...]" one character of a set ("[!...]" or "[^...]"
// outside it, ranges "a-z", a ']' first is literal), "**" any run including
// '/', and "**/" also nothing at all ("a/**/b" matches "a/b").  '\' takes
// the next character literally.  A '[' without its ']' is literal.
bool glob_match(std::string_view pattern, std::string_view text);

// True when one of the patterns matches a run of whole components of the
// path (trailing '/' of a directory ignored): "node_modules" leaves out
// every directory of that name and all below it, "*.o" every such file,
// "build/**" what lies under any directory "build".  A pattern beginning
// with '/' matches only runs that start at the first component.
bool path_excluded(std::string_view path, const std::vector<std::string>& patterns);

}  // namespace ozarn
