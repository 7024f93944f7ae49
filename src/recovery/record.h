// Recovery records: a separate file ARCHIVE.ozrec beside an archive that
// holds Reed–Solomon parity of the archive's blocks (see layout.h), so that
// lost sectors, bursts and a cut tail can be restored while the archive
// format itself stays as it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The same in two steps: the record made into a staged file beside its
// place (show_progress: a progress line for it on a terminal; the status
// as above, and on failure nothing is left), then put in its place with the
// summary line.  An uncommitted record is removed with its pointer.
struct StagedRecord;
struct StagedRecordDeleter {
  void operator()(StagedRecord* r) const;
};
using StagedRecordPtr = std::unique_ptr<StagedRecord, StagedRecordDeleter>;
int stage_recovery_record(const char* archive, int percent, bool show_progress, StagedRecordPtr& out);
int commit_recovery_record(StagedRecord& r);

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

struct Descriptor;

// A damaged archive restored from its record.  The archive is only read:
// restored blocks are kept in memory (a few) or in a temporary file without
// a name (it grows with the damage, not the archive), and read() lays them
// over the unchanged archive, which the readers then read in place.
//
// Overlapped, the blocks are compared with the record on a thread of their
// own while the caller reads through read(): a read of blocks that match
// goes on as soon as they are checked, any other waits for the whole check
// and for what the record restores, so that nothing the record would put right is ever
// handed back as the archive holds it.  What the check found is said by
// finish(), after the caller's own output (its place in the output never
// depends on timing); verdict and the counts are known from then on.
class RestoredImage {
 public:
  explicit RestoredImage(const char* archive, bool overlapped = false);
  // Quiet: checked at once, and nothing said (the caller speaks for it).
  enum Quiet { QUIET };
  RestoredImage(const char* archive, Quiet);
  ~RestoredImage();
  RestoredImage(const RestoredImage&) = delete;
  RestoredImage& operator=(const RestoredImage&) = delete;

  RecordVerdict verdict = RecordVerdict::NONE;
  uint64_t damaged = 0, bch_fixed = 0, restored = 0, lost = 0;

  // Whether read() gives the archive as restored (RESTORED; a record of
  // the older kind also when only part of the damage could be put right),
  // rather than the archive being read as it is.
  bool reads_restored() const { return checking_ || verdict == RecordVerdict::RESTORED || legacy_fd_ >= 0; }
  // Overlapped: waits for the check to end and says what it found (rethrows
  // what it threw).  Nothing to do otherwise.
  void finish();
  // Then: the restored archive's size and bytes [at, at+n).  Safe from
  // several threads.
  uint64_t size() const { return size_; }
  bool read(uint64_t at, uint8_t* out, uint64_t n) const;
  // The verdict of every block (of block_size() bytes) once checked.
  const std::vector<uint8_t>& blocks() const { return blocks_; }
  uint64_t block_size() const { return block_size_; }
  // Closes the archive, the record and the store once read() is done
  // with, so that the archive can be replaced (a file held open cannot be
  // renamed over on some systems); the verdict and the counts stay, read()
  // fails from then on.
  void release();

 private:
  struct Check;
  void start(bool overlapped);
  void restore(const char* record_path, Descriptor& record, bool overlapped);
  void check(Check& c, bool threaded);
  void tell(bool now, const char* record_path);
  bool read_now(uint64_t at, uint8_t* out, uint64_t n) const;
  // Waits until blocks [at, at+n) are known to match the record (true), or
  // the check has ended (false).
  bool wait_clean(uint64_t at, uint64_t n) const;
  bool done_flag() const { return done_.load(std::memory_order_acquire); }

  std::string archive_, legacy_copy_;
  int archive_fd_ = -1, store_fd_ = -1;
  int legacy_fd_ = -1;  // the whole archive as a record of the older kind restores it
  uint64_t size_ = 0, archive_bytes_ = 0, block_size_ = 0;
  std::vector<uint8_t> blocks_;
  std::vector<uint32_t> slot_;  // 1 + the place of a restored block in the store, 0 for none
  std::vector<uint8_t> held_;   // the store, when it is kept in memory instead
  RemoveOnSignal guard_;        // the older kind's named copy goes with an interrupted run too

  // The overlapped check.
  bool deferred_ = false;  // overlapped asked for: what is said waits for finish()
  bool checking_ = false;
  int record_fd_ = -1;
  std::thread checker_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Under mu_: blocks checked from the first on, and whether each matched
  // (a copy of their verdicts the checking thread no longer changes).
  uint64_t checked_ = 0;
  std::vector<uint8_t> matched_;
  std::atomic<bool> done_{false};
  std::exception_ptr error_;
  std::string told_out_, told_early_, told_err_;  // what was said, for finish()
};

}  // namespace ozarn
