// Helpers of the companion's tests: running it, making fixtures with the
// real tools, and reading the flat objects of its JSON output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace gauge_test {

ozarn_test::RunResult run_gauge(const std::vector<std::string>& args, const std::string& cwd = "",
                                const std::vector<std::string>& env = {});
// Runs a shell command line in cwd; the test fails when it does not succeed.
void sh(const std::string& cwd, const std::string& command);
std::string sh_output(const std::string& cwd, const std::string& command);
uint64_t size_of(const std::string& path);

// The innermost {...} objects of a JSON text in order, each as key -> value
// text (strings without their quotes).
using Flat = std::map<std::string, std::string>;
std::vector<Flat> flat_objects(const std::string& json);

// A small tree of text and random files (with a subdirectory and an empty
// file) below dir/name; returns the bytes of its regular files.
uint64_t make_tree(const std::string& dir, const std::string& name, int files = 6);

}  // namespace gauge_test
