// Archive creation (-c) and the entry-writing loop shared with append.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ops/collect.h"
#include "pipeline/entry_encode.h"

namespace ozarn {

enum class OverwriteMode : int { ask = 0, force = 1, no_clobber = 2 };

// Exit status 0, 1 or 2.
int create_archive(const std::vector<std::string>& inputs, const char* output, int level, const EncodeOptions& options,
                   OverwriteMode overwrite);
// Writes every item as an entry at the current position of f; 0 or -1.
int write_entries(FILE* f, const InputList& list, int level, const EncodeOptions& options, uint64_t* total_original,
                  uint64_t* total_stored);
int read_whole_file(const char* path, std::vector<uint8_t>& out);
// 1 to go ahead, 0 to leave the existing file alone.
int confirm_overwrite(const char* path, OverwriteMode mode);

// While an archive is written, an exceeded file-size limit must make the
// write fail (so that partial output is removed or undone) rather than
// kill the program: SIGXFSZ is ignored for the guard's lifetime.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal();
  ~IgnoreFileSizeSignal();
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  struct sigaction old_;
};

}  // namespace ozarn
