#pragma once

#include <string>
#include <vector>

#include "format/archive_input.h"
#include "ops/create.h"
#include "ops/select.h"

namespace ozarn {

// -d (extract = true) and -t.  Exit status 0, 2 or 3.  dest may be null (".").
// The archive is read from input when one is given (archive only names it
// then), else opened by its name.
int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter,
                    const ArchiveInput* input = nullptr);

}  // namespace ozarn
