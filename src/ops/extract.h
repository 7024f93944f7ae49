#pragma once

#include <string>
#include <vector>

#include "ops/create.h"
#include "ops/select.h"

namespace ozarn {

// -d (extract = true) and -t.  Exit status 0, 2 or 3.  dest may be null (".").
int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter);

}  // namespace ozarn
