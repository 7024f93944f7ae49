#pragma once

#include "format/archive_input.h"

namespace ozarn {

// -r: recovers every file entry of a current or legacy archive into
// output_dir.  Exit status 0, 2 or 3.  entry_filter may be null.  time_budget
// bounds the search of each entry; total_budget (when > 0) the searches of
// the whole run: once it is spent, the entries left get level 0 only.  The
// archive is read from input when one is given, else opened by its path.
int repair_archive(const char* program_name, const char* archive_path, const char* output_dir, int max_level,
                   double time_budget, const char* entry_filter, bool verbose, double total_budget = 0,
                   const ArchiveInput* input = nullptr);

}  // namespace ozarn
