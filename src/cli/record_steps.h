// The recovery record around the modes that write an archive: -c over an
// archive, -a and --protect.  A record is only ever made of an archive that
// nothing finds damaged, and no archive is ever left beside the record of
// another.
#pragma once

#include <string>
#include <vector>

#include "ops/create.h"

namespace ozarn {

// -c: the archive, then (percent > 0) its record.  The old archive's record
// is removed before the new archive takes its place, so that an interrupted
// run leaves the old archive without it at worst, never the new one with it.
int create_with_record(const std::vector<std::string>& inputs, const char* output, const std::string& archive,
                       int level, const EncodeOptions& options, OverwriteMode overwrite, int percent,
                       const CollectRules& rules = {});

// -a: when a record is to be written (asked for, or one exists), the
// archive is checked first and refused when damaged; then the entries go
// in and the record is made again.
int append_with_record(const std::string& archive, const std::vector<std::string>& inputs, int level,
                       const EncodeOptions& options, int percent, const CollectRules& rules = {});

// --protect: the archive tested completely (BCH corrections count as
// damage), then its record written.
int protect_archive(const std::string& archive, int percent);

}  // namespace ozarn
