// Recovery records: a separate file ARCHIVE.ozrec beside an archive that
// holds Reed–Solomon parity of the archive's blocks (see layout.h), so that
// lost sectors, bursts and a cut tail can be restored while the archive
// format itself stays as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// What the record found of its archive.
enum class RecordVerdict : uint8_t {
  NONE,          // no record
  NOT_REGULAR,   // something other than a file has the record's name
  UNREADABLE,    // no header of the record can be read
  FOREIGN,       // the record belongs to another archive, or to this one before it changed
  INTACT,        // every block matches the record
  RESTORED,      // damaged blocks (or a cut tail, or zeros after the end) all put right
  NOT_RESTORED,  // damage beyond what the record can restore: the archive is read as it is
};

// The state of one block of the archive against the record.
enum BlockVerdict : uint8_t { BLOCK_GOOD = 0, BLOCK_DAMAGED = 1, BLOCK_UNKNOWN = 2, BLOCK_RESTORED = 3 };

// A damaged archive restored from its record.  The archive is only read:
// restored blocks are kept in a temporary file without a name (it grows
// with the damage, not the archive) and read() lays them over the
// unchanged archive, which the readers then read in place.
class RestoredImage {
 public:
  explicit RestoredImage(const char* archive);
  ~RestoredImage();
  RestoredImage(const RestoredImage&) = delete;
  RestoredImage& operator=(const RestoredImage&) = delete;

  RecordVerdict verdict = RecordVerdict::NONE;
  uint64_t damaged = 0, bch_fixed = 0, restored = 0, lost = 0;

  // Whether read() gives the archive as restored (RESTORED; a record of
  // the older kind also when only part of the damage could be put right),
  // rather than the archive being read as it is.
  bool reads_restored() const { return verdict == RecordVerdict::RESTORED || legacy_fd_ >= 0; }
  // Then: the restored archive's size and bytes [at, at+n).  Safe from
  // several threads.
  uint64_t size() const { return size_; }
  bool read(uint64_t at, uint8_t* out, uint64_t n) const;
  // The verdict of every block (of block_size() bytes) once checked.
  const std::vector<uint8_t>& blocks() const { return blocks_; }
  uint64_t block_size() const { return block_size_; }

 private:
  void restore(const char* record_path, int record_fd);

  std::string archive_, legacy_copy_;
  int archive_fd_ = -1, store_fd_ = -1;
  int legacy_fd_ = -1;  // the whole archive as a record of the older kind restores it
  uint64_t size_ = 0, archive_bytes_ = 0, block_size_ = 0;
  std::vector<uint8_t> blocks_;
  std::vector<uint32_t> slot_;  // 1 + the place of a restored block in the store, 0 for none
  RemoveOnSignal guard_;        // the older kind's named copy goes with an interrupted run too
};

}  // namespace ozarn
