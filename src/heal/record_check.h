// An archive's bytes against the block hashes of its recovery record, read
// in place (no copy): whether the record belongs to the archive, and how
// many of its blocks differ from what the record was made of.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ozarn {

enum class RecordState {
  none,         // no record beside the archive
  not_regular,  // something other than a regular file has the record's name
  unreadable,   // no header copy of the record can be read
  foreign,      // the record is of another archive (or of one changed since)
  matches,      // every block whose hash is known matches it
  damaged,      // some blocks differ: the archive is damaged
};

struct RecordMatch {
  RecordState state = RecordState::none;
  std::string path;        // the record's path
  uint64_t blocks = 0;     // data blocks the record knows
  uint64_t damaged = 0;    // blocks whose hash differs (a cut tail counts)
  uint64_t unknown = 0;    // blocks whose hash the record lost
  bool size_differs = false;
};

// The archive's record and the archive (read through `data` when given,
// else opened by name) compared block by block.  Prints nothing; 2 for an
// archive that cannot be read, else 0.
int match_record(const char* archive, RecordMatch* out, FILE* data = nullptr);

}  // namespace ozarn
