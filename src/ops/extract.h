#pragma once

#include <string>
#include <vector>

#include "ops/create.h"
#include "ops/select.h"

namespace ozarn {

// -d (extract = true) and -t.  Exit status 0, 2 or 3.  dest may be null (".").
int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter);
// 0, or -1 when some directory on the way could not be made.
int make_dirs(const std::string& path);
std::string parent_dir(const std::string& path);
// Opens target for writing (creating it with create_mode, or truncating it)
// without following a symbolic link in its last component: such a link is
// replaced by the new file.  The descriptor, or -1 with errno.
int open_target(const char* target, unsigned create_mode);

}  // namespace ozarn
