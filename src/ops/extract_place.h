// Where -d puts a verified file or folder: the entry's directory below the
// destination (made as needed, never through a symbolic link), a staged
// file beside the target that takes its place once complete, and the
// target's metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dirs.h"
#include "common/place.h"
#include "format/container.h"
#include "ops/select.h"

namespace ozarn {

// Where one file entry goes: its directory below the destination, what is
// at the target now, and the staged file that will take its place.
struct Placement {
  std::string target, name;
  Fd dir;
  bool exists = false;
  bool keep_existing = false;  // -n and the target exists: nothing is written
  StagedFile staged;
};

// Opens the entry's directory (made as needed).  0 ready; 2 failed (reported).
int open_file_dir(DestinationDir& d, const EntryRecord& rec, Placement& p);
// Looks at the target in the open directory and opens the staged file
// beside it.  0 ready; 2 failed (reported).
int stage_file(OverwriteMode overwrite, Placement& p);
// Both steps.
int prepare_file(DestinationDir& d, const EntryRecord& rec, OverwriteMode overwrite, Placement& p);
FileMetadata metadata_of(const EntryRecord& rec);
// The staged file holds the verified data: asks when the target exists,
// then puts the file in place.  Returns the status it adds (0 or 2).
int place_file(Placement& p, const EntryRecord& rec, int corrected, OverwriteMode overwrite);
// Writes one verified file below the destination.  Returns the status it
// adds (0 or 2).
int extract_file(DestinationDir& d, const EntryRecord& rec, const std::vector<uint8_t>& data, int corrected,
                 OverwriteMode overwrite);
// Makes (or opens) a folder entry's folder below the destination; *status
// 2 when a link is in the way (reported).
void make_dir(DestinationDir& destination, const EntryRecord& rec, int* status);

}  // namespace ozarn
