// Restoration from a record of the first format (read only).
#pragma once

#include <cstdint>
#include <string>

#include "common/signals.h"
#include "recovery/record_reader.h"

namespace ozarn {

struct GroupsResult {
  std::string temp;  // the working copy, empty when none was made
  uint64_t damaged = 0, bch_fixed = 0, restored = 0, lost = 0;
  bool told = false;  // the result line is due (the caller prints it)
};

// Classifies the archive's blocks against the record and, when some are
// damaged, makes a working copy (armed in guard) restored as far as the
// groups allow.  Prints the messages of a foreign record and of blocks not
// restored; the result line is the caller's (told).
void restore_groups(const char* archive, const std::string& record_path, const RecordReader& record,
                    uint64_t record_size, RemoveOnSignal& guard, GroupsResult& out);

}  // namespace ozarn
