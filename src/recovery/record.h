// Recovery records: a separate file ARCHIVE.ozrec beside an archive that
// holds Reed–Solomon parity of the archive's blocks (see layout.h), so that
// lost sectors, bursts and a cut tail can be restored while the archive
// format itself stays as it is.
#pragma once

#include <cstdint>
#include <string>

#include "common/signals.h"

namespace ozarn {

inline constexpr int DEFAULT_RECOVERY_PERCENT = 10;

std::string record_path_for(const char* archive);

// Makes (or replaces) the record of `archive` at `percent` % (1..100),
// through a temporary file that is synced and renamed into place.  Prints
// the summary line.  Exit status 0, 2 (I/O) or 3 (the archive's entries
// cannot be walked).
int write_recovery_record(const char* archive, int percent);

// The percentage an existing record was made at; 0 when there is no record
// or none of its headers can be read.
int existing_record_percent(const char* archive);

// The message of --protect for an archive that did not test clean.
void report_damaged_archive(const char* archive);

// A working image of a damaged archive restored from its record.  When the
// archive has no record, is intact, or the record does not belong to it,
// path() is the archive itself.  Otherwise path() is a temporary copy
// (removed with this object) whose damaged blocks were put right by BCH
// and the record as far as they could be; the archive is never written.
class RestoredImage {
 public:
  explicit RestoredImage(const char* archive);
  ~RestoredImage();
  RestoredImage(const RestoredImage&) = delete;
  RestoredImage& operator=(const RestoredImage&) = delete;

  const char* path() const { return temp_.empty() ? archive_.c_str() : temp_.c_str(); }
  bool is_copy() const { return !temp_.empty(); }
  uint64_t damaged = 0, bch_fixed = 0, restored = 0, lost = 0;

 private:
  std::string archive_, temp_;
  RemoveOnSignal guard_;  // the working copy goes with an interrupted run too
};

}  // namespace ozarn
