#pragma once

namespace ozarn {

// -r: recovers every file entry of a current or legacy archive into
// output_dir.  Exit status 0, 2 or 3.  entry_filter may be null.
int repair_archive(const char* program_name, const char* archive_path, const char* output_dir, int max_level,
                   double time_budget, const char* entry_filter, bool verbose);

}  // namespace ozarn
