// The pieces of the salvage walk that look for entries where the archive's
// own chain of headers is broken: a scan for the next valid header that
// keeps its read window, a check of one header at a position, and a probe
// that follows the chain of headers from a position to where it ends.
//
// Whatever the damage, each byte is scanned at most once per walk and each
// header position is probed at most once (the chain ends found are kept),
// so the salvage of an archive stays linear in its size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "format/archive_input.h"
#include "format/container.h"

namespace ozarn {

struct HeaderLayout;

// The little-endian integer of width bytes at p.
uint64_t le_field(const uint8_t* p, int width);
// n bytes from offset `at`; false when they cannot all be read.
bool read_exact_at(const ArchiveInput& in, uint64_t at, void* buf, uint64_t n);
// The end marker as the last two bytes of a file of that size, at p.
bool final_marker_at(const ArchiveInput& in, uint64_t size, uint64_t p);

// The header at a position as the salvage walk takes it.
struct HeaderAt {
  EntryRecord rec;
  uint8_t aux = 0;
  int corrected_bits = 0;  // 1 or 2 when the header was corrected
  bool path_unsafe = false;
  uint64_t blob_offset = 0;
  bool blob_fits = false;
  uint64_t end() const { return blob_offset + rec.stored_size; }
};

// Reads the header at p.  A header whose CRC-32 matches is taken as it is
// (only its path may break the stored-path rules, path_unsafe); with
// allow_correction, one whose CRC-32 fails is corrected when one pattern of
// one or two flipped bits explains it and the corrected fields read as a
// writer sets them.  False when there is no header at p.
bool read_header_at(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout, uint64_t p, bool allow_correction,
                    HeaderAt& out);

// Two zero bytes at p that are a header whose path length lost one or two
// bits, rather than an end marker.
bool marker_is_damaged_header(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout, uint64_t p);

// The first offset at or after `from` where a header starts that the scan
// accepts (see scan_for_header); the window read last is kept, so a walk
// that scans forward reads each byte once.
class HeaderScanner {
 public:
  HeaderScanner(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout) : in_(in), size_(size), layout_(layout) {}
  uint64_t next(uint64_t from);

 private:
  uint64_t scan(uint64_t from);

  const ArchiveInput& in_;
  uint64_t size_;
  const HeaderLayout& layout_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;  // file offset of buf_[0]
  // The last answer: no header the scan accepts lies in [asked_, found_).
  uint64_t asked_ = UINT64_MAX, found_ = UINT64_MAX;
};

// How a chain of headers followed from some position ends.
enum class ChainKind {
  ARCHIVE_END,  // at the end marker that is the last two bytes of the file
  MARKER,       // at an end marker before them: the end of an archive stored inside an entry
  BROKEN,       // at a position that holds no header (damage, or bytes that never were one)
};

struct ChainEnd {
  ChainKind kind = ChainKind::BROKEN;
  uint64_t at = 0;           // where the chain ends
  uint64_t last = NO_HEADER;  // the last header on it (NO_HEADER: none)
  static constexpr uint64_t NO_HEADER = UINT64_MAX;
};

// Follows the chain from a position (headers corrected as the walk corrects
// them, blobs passed over by their sizes) to its end; each position is
// followed once, its end remembered for every later probe.
class ChainProbe {
 public:
  ChainProbe(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout) : in_(in), size_(size), layout_(layout) {}
  ChainEnd probe(uint64_t p);

 private:
  const ArchiveInput& in_;
  uint64_t size_;
  const HeaderLayout& layout_;
  std::unordered_map<uint64_t, ChainEnd> ends_;
};

// True when the 16 bytes before p read as an archive header of this format
// (magic and version): the entry at p is the first of an archive stored
// inside another entry.
bool archive_header_before(const ArchiveInput& in, uint64_t p);

}  // namespace ozarn
