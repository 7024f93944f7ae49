#pragma once

#include <string>
#include <vector>

#include "ops/select.h"

namespace ozarn {

// -l, -i, -tr: from the headers alone.  Exit status 0, 2 or 3.
int list_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter);
int inspect_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter);
int tree_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter);

}  // namespace ozarn
