// Where a recovered file goes: staged beside its target and renamed into
// place (a symbolic link at the target is replaced, never written through),
// with the entry's mode and time.  Each returns 0, or -1 with errno, or -2
// when the target is no regular file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/place.h"
#include "format/container.h"

namespace ozarn {

// What a recovered file gets besides its bytes.
FileMetadata target_metadata(const EntryRecord& rec);
// The recovered bytes written to the target in dir.
int write_target(int dir, const std::string& name, const EntryRecord& rec, const std::vector<uint8_t>& data);

// The staged target of a large entry that the searches write into as they
// unpack, and why it could not be made or written.
struct StagedTarget {
  StagedFile target;
  int open_errno = 0;   // the staged file could not be made
  int write_errno = 0;  // a write into it failed
};

// Makes the staged file when the target may be replaced; a target that may
// not is reported by place_staged, as write_target would.
void stage_target(int dir, const std::string& name, StagedTarget& staged);
// The staged file of a recovered large entry put in place: write_target's
// checks and results for bytes that are already written.
int place_staged(int dir, const std::string& name, const EntryRecord& rec, StagedTarget& staged);

// An unlinked file of our own in $TMPDIR (or /tmp) for the recovered bytes
// of a legacy entry too large to hold: nothing is left behind however the
// process ends.  Empty when none can be made.
File open_spool();
// write_target for bytes waiting in a spool (its first size bytes).
int write_target_from(int dir, const std::string& name, const EntryRecord& rec, FILE* spool, uint64_t size);

}  // namespace ozarn
