#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

// -a: adds inputs to an archive (incrementally, or by rewrite when a stored
// path is replaced).  Exit status.
int append_to_archive(const char* archive, const std::vector<std::string>& inputs, int level,
                      const EncodeOptions& options);

// Copies n bytes from the current position of src to the current position
// of dst in chunks of at most 64 KiB; 0 or -1.
int copy_bytes(FILE* src, FILE* dst, uint64_t n);

}  // namespace ozarn
