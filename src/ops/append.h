#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "ops/create.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

// -a: adds inputs to an archive (incrementally, or by rewrite when a stored
// path is replaced).  before_replace runs once the new entries are written
// and synced, just before the archive takes them in (the new count, or the
// rename); false leaves the archive as it was (status 2).  Exit status.
int append_to_archive(const char* archive, const std::vector<std::string>& inputs, int level,
                      const EncodeOptions& options, const BeforeReplace& before_replace = {},
                      const CollectRules& rules = {});

// Copies n bytes from the current position of src to the current position
// of dst in chunks of at most 64 KiB; 0 or -1.
int copy_bytes(FILE* src, FILE* dst, uint64_t n);

}  // namespace ozarn
