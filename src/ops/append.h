#pragma once

#include <string>
#include <vector>

#include "pipeline/entry_encode.h"

namespace ozarn {

// -a: adds inputs to an archive (incrementally, or by rewrite when a stored
// path is replaced).  Exit status.
int append_to_archive(const char* archive, const std::vector<std::string>& inputs, int level,
                      const EncodeOptions& options);

}  // namespace ozarn
