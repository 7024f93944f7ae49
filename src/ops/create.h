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
// The part of path before its last '/': "/" when that is the first
// character, "." when there is none.
std::string directory_of(const char* path);
// Commits the directory holding path (its new or renamed entry) to stable
// storage; best effort.
void sync_parent_dir(const char* path);

// While an archive is written, an exceeded file-size limit must make the
// write fail (so that partial output is removed or undone) rather than
// kill the program: SIGXFSZ is ignored for the guard's lifetime.
// While a new file (a partial archive, a temporary file) exists that must
// not outlive a failure, an interrupt or termination signal removes it
// before the program ends with that signal.  One such file at a time; the
// previous one (and the handlers) come back when the guard ends.  Create
// the file and arm the guard inside one DeferSignals scope, so that no
// signal can fall in between.
class RemoveOnSignal {
 public:
  RemoveOnSignal();
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  void arm(const std::string& path);
  // The file is complete (or already gone): leave it alone from now on.
  void release();

 private:
  std::string previous_;
  struct sigaction old_[4];
  bool active_ = false;
};

// Interrupt and termination signals wait until the scope ends.
class DeferSignals {
 public:
  DeferSignals();
  ~DeferSignals();
  DeferSignals(const DeferSignals&) = delete;
  DeferSignals& operator=(const DeferSignals&) = delete;

 private:
  sigset_t old_mask_;
};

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
