// -c into a stream that cannot seek (standard output into a pipe): the
// same bytes as -c into a file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ops/collect.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

// Writes the archive of inputs to out.  Entries are encoded in batches into
// an unlinked temporary file, and each batch goes out once it is complete
// (a large file is a batch of its own), so that no more than one batch is
// ever held.  Exit status 0, 1 or 2.
int create_to_stream(const std::vector<std::string>& inputs, FILE* out, int level, const EncodeOptions& options,
                     const CollectRules& rules);

}  // namespace ozarn
