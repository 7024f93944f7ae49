// One way through the entries of an archive, for every reader.
//
// Over an input of unknown size (a pipe, size UNKNOWN_SIZE) only the strict
// walk goes: it releases what lies before each header it reads, and reads
// ahead to tell whether a blob is all there and whether the marker ends
// the input.
//
// The iterator reads one entry header after another from the first entry
// (offset 16) and tells what it found: an entry (header, path, where its blob
// lies and whether the file holds all of it), the end marker (and whether it
// is the last two bytes, and whether an entry header follows it), a corrupt
// header, or a position no seek can reach.  Each reader applies its own
// policy to these facts (messages, when to stop).
//
// In salvage mode it never stops before the end of the file: a header whose
// CRC-32 fails is corrected when exactly one pattern of one or two flipped
// bits makes it check and its fields are consistent; otherwise the file is
// scanned for a header to go on from.  An entry that the caller rejects
// (reject()) is followed by the header its sizes point to when one is
// there; else the scan starts just after its header, so that neither a
// false match nor bytes lost inside its blob hide the next real entry.
//
// A header found by a scan is taken only when the chain of headers from it
// looks like the archive's own: entries of an archive stored inside an
// entry (an archive header right before them, or a chain that ends at an
// end marker before the file's last two bytes) and chains that stay inside
// the blob of a rejected entry whose header read right are passed over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "format/archive_input.h"
#include "format/container.h"
#include "format/salvage_scan.h"

namespace ozarn {

// A header format: its size, the length of the bytes under its CRC-32 (the
// CRC follows them), and how its fields are read.  The path length, level,
// flags and the three sizes lie at the same offsets in every format.
struct HeaderLayout {
  size_t size;
  size_t crc_len;
  // Fields of a header whose CRC-32 matches into rec (path left empty); false
  // when a field is invalid.  aux receives a format-specific byte.
  bool (*decode)(const uint8_t* h, EntryRecord& rec, uint8_t* aux);
  // Salvage: true when the fields agree with each other as a writer sets them.
  bool (*consistent)(const EntryRecord& rec, uint8_t aux);
};

const HeaderLayout& current_header_layout();

inline constexpr uint64_t NO_OFFSET = UINT64_MAX;

enum class StepKind {
  ENTRY,        // rec, offsets below
  END,          // end marker at offset (salvage: or end of file)
  CORRUPT,      // strict, correct: the header at offset is truncated or invalid
  UNREACHABLE,  // strict: the previous blob ends beyond any file position
};

struct EntryStep {
  StepKind kind = StepKind::END;
  uint64_t offset = 0;  // header (or end marker) offset
  EntryRecord rec;
  uint8_t aux = 0;
  uint64_t blob_offset = 0;
  bool blob_fits = false;  // the file holds all stored-size bytes of the blob

  // END facts.
  bool marker_is_last = false;   // the marker is the last two bytes of the file
  bool marker_missing = false;   // salvage: the file ends where a header or marker should be

  // Salvage facts.
  int corrected_bits = 0;         // header corrected by flipping 1 or 2 bits
  bool found_by_scan = false;     // header found by scanning forward
  bool path_unsafe = false;       // the path breaks the stored-path rules
  // With track_paths(): an entry earlier in this walk has the same path.  A
  // writer never stores two, so the second is damage (its path most likely).
  bool duplicate_path = false;
  uint64_t skipped_from = NO_OFFSET;  // bytes [skipped_from, skipped_to) held no usable entry
  uint64_t skipped_to = NO_OFFSET;

  uint64_t extent_end() const { return blob_offset + rec.stored_size; }
};

enum class WalkMode {
  STRICT,   // headers as they are; stop at the first fault
  CORRECT,  // headers corrected where one or two flipped bits explain them, no scan
  SALVAGE,  // corrections, and scans past whatever cannot be corrected
};

class EntryIterator {
 public:
  // The walk of the first archive_size bytes of an input.
  EntryIterator(const ArchiveInput& in, uint64_t archive_size, WalkMode mode,
                const HeaderLayout& layout = current_header_layout(), uint64_t start = ARCHIVE_HEADER_SIZE);
  // The same over a stream, which is positioned at the first blob byte of
  // each ENTRY returned.
  EntryIterator(FILE* f, uint64_t archive_size, WalkMode mode, const HeaderLayout& layout = current_header_layout(),
                uint64_t start = ARCHIVE_HEADER_SIZE);
  // The next step; after an ENTRY the cursor is positioned at its first
  // blob byte.  Strict mode: call again only after an ENTRY.
  const EntryStep& next();
  // Reads forward from where the walk is (the blob of the entry returned).
  InputCursor& cursor() { return cursor_; }
  // Salvage: the entry last returned failed.  The walk goes on at the header
  // its sizes point to when the walk reached it and a header is there;
  // otherwise by scanning from just after its header (a header found inside
  // its blob is taken only when the chain from it goes on past the blob).
  void reject();
  // After an END whose marker is not the last two bytes: true when what
  // follows reads as a valid entry header (its CRC-32 matches), either the
  // marker itself once a flipped bit of its path length is undone, or one
  // found further on.  Plain trailing bytes give false.
  bool header_follows_marker();
  // Notes every path the walk returns, for the duplicate_path fact.
  void track_paths() { track_paths_ = true; }
  // The caller reads no blob: of an input of unknown size, blob_fits is
  // not worked out (that would read each blob ahead).
  void headers_only() { headers_only_ = true; }
  // Of an input of unknown size, only the blobs of the entries `wanted`
  // accepts are kept when blob_fits is worked out; the others are read
  // and dropped.
  void keep_blobs_of(std::function<bool(const EntryRecord&)> wanted) { wanted_ = std::move(wanted); }
  // Where and how the chain of headers from offset ends (see ChainProbe).
  ChainEnd chain_from(uint64_t offset) { return chains_.probe(offset); }

 private:
  // What a rejected entry leaves for the next call.
  struct Rejected {
    bool active = false;
    uint64_t offset = 0, blob_offset = 0;
    uint64_t end = NO_OFFSET;  // where its sizes point (NO_OFFSET: beyond the file)
    bool chained = false;      // reached by the walk, not found by a scan
    bool cut = false;          // its header checked but the file cuts its blob short
  };
  // A region that a header read by the walk claims for its blob.
  struct Claim {
    uint64_t lo = 0, hi = 0;
  };

  EntryIterator(std::unique_ptr<StreamInput> in, FILE* f, uint64_t archive_size, WalkMode mode,
                const HeaderLayout& layout, uint64_t start);
  const EntryStep& next_strict();
  const EntryStep& next_salvage();
  const EntryStep& after_rejected();
  // The scan from `from` for a header to go on from, whose skipped bytes
  // start at skip_from; `extra` is one more position tried with header
  // correction (where a rejected entry's sizes point).  Null when none.
  const EntryStep* resync(uint64_t from, uint64_t skip_from, Claim claim, uint64_t extra);
  bool adoptable(uint64_t q, Claim claim);
  const EntryStep& take(uint64_t p, HeaderAt&& h);
  const EntryStep& finish(uint64_t from);
  const EntryStep& end_at(uint64_t p, bool last, uint64_t skipped_from, uint64_t skipped_to);
  void fill_entry(uint64_t p);

  std::unique_ptr<StreamInput> owned_;  // over a stream
  const ArchiveInput& in_;
  FILE* stream_ = nullptr;  // positioned at each blob
  InputCursor cursor_;
  uint64_t size_;
  WalkMode mode_;
  const HeaderLayout& layout_;
  uint64_t pos_;
  EntryStep step_;
  Rejected rejected_;
  HeaderScanner scanner_;
  ChainProbe chains_;
  bool track_paths_ = false;
  bool headers_only_ = false;
  std::function<bool(const EntryRecord&)> wanted_;
  std::unordered_set<std::string> paths_;
};

// Salvage scan: the first offset in [from, archive_size) where a header of
// that layout starts whose CRC-32 matches, whose fields are consistent,
// whose path follows the stored-path rules and whose blob lies within the
// file; NO_OFFSET when there is none.  Reads the file in large windows and
// checks cheap field bounds before computing any CRC-32.
uint64_t scan_for_header(const ArchiveInput& in, uint64_t from, uint64_t archive_size, const HeaderLayout& layout);
uint64_t scan_for_header(FILE* f, uint64_t from, uint64_t archive_size, const HeaderLayout& layout);

}  // namespace ozarn
