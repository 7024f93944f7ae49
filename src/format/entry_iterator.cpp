// The entry iterator shared by every reader, and the salvage scan.
#include "format/entry_iterator.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bch/catalogue.h"
#include "common/file.h"
#include "format/checksum.h"
#include "format/header_fix.h"

namespace ozarn {

namespace {

// Offsets shared by every header format.
enum : size_t { H_PATH_LENGTH = 0 };

// Stricter than decoding: the fields must also agree with one another. Flags 0x06, directory plus
// BCH, fail here, as does any unknown flag bit. Only accept_header asks this; a header whose CRC
// matches on the normal walk is not held to it.
bool current_consistent(const EntryRecord& r, uint8_t) {
  const uint8_t known = ENTRY_FLAG_DIRECTORY | ENTRY_FLAG_BCH;
  if (r.flags & ~known) return false;
  if (r.is_directory())
    return !r.has_bch() && r.code_id() == 0 && r.original_size == 0 && r.stored_size == 0 && r.payload_size == 0;
  if (r.has_bch()) {
    const BchCode* code = bch_code_by_id(r.code_id());
    if (!code || r.stored_size != bch_protected_size(r.payload_size, *code)) return false;
  } else if (r.code_id() != 0 || r.stored_size != r.payload_size) {
    return false;
  }
  // Level 0 requires the payload to be as long as the original data; for other levels the two
  // sizes are independent.
  return r.level != 0 || r.original_size == r.payload_size;
}

bool current_decode(const uint8_t* h, EntryRecord& rec, uint8_t* aux) {
  *aux = 0;
  return decode_entry_fields(h, rec);
}

}  // namespace

const HeaderLayout& current_header_layout() {
  // The CRC covers the first 76 of the 80 bytes and sits in the last four, hence the second value.
  static const HeaderLayout layout{ENTRY_HEADER_SIZE, ENTRY_HEADER_SIZE - 4, current_decode, current_consistent};
  return layout;
}

uint64_t scan_for_header(const ArchiveInput& in, uint64_t from, uint64_t size, const HeaderLayout& layout) {
  return HeaderScanner(in, size, layout).next(from);
}

uint64_t scan_for_header(FILE* f, uint64_t from, uint64_t size, const HeaderLayout& layout) {
  return scan_for_header(StreamInput(f, size), from, size, layout);
}

EntryIterator::EntryIterator(const ArchiveInput& in, uint64_t archive_size, WalkMode mode, const HeaderLayout& layout,
                             uint64_t start)
    : in_(in),
      cursor_(in),
      size_(archive_size),
      mode_(mode),
      layout_(layout),
      pos_(start),
      scanner_(in, archive_size, layout),
      chains_(in, archive_size, layout) {}

EntryIterator::EntryIterator(FILE* f, uint64_t archive_size, WalkMode mode, const HeaderLayout& layout, uint64_t start)
    : EntryIterator(std::make_unique<StreamInput>(f, archive_size), f, archive_size, mode, layout, start) {}

// The stream's input lives on the heap, where in_ keeps pointing once it is
// moved into owned_.
EntryIterator::EntryIterator(std::unique_ptr<StreamInput> in, FILE* f, uint64_t archive_size, WalkMode mode,
                             const HeaderLayout& layout, uint64_t start)
    : EntryIterator(*in, archive_size, mode, layout, start) {
  owned_ = std::move(in);
  stream_ = f;
}

// CORRECT shares the salvage walk but stops at the first damage it cannot correct. The result
// refers to step_, which the next call overwrites, so callers must copy what they keep.
const EntryStep& EntryIterator::next() { return mode_ == WalkMode::STRICT ? next_strict() : next_salvage(); }

void EntryIterator::fill_entry(uint64_t p) {
  step_.kind = StepKind::ENTRY;
  if (track_paths_) step_.duplicate_path = !paths_.insert(step_.rec.path).second;
  step_.offset = p;
  step_.blob_offset = p + layout_.size + step_.rec.path.size();
  if (size_ != UNKNOWN_SIZE)
    step_.blob_fits = step_.blob_offset <= size_ && step_.rec.stored_size <= size_ - step_.blob_offset;
  else if (headers_only_ || step_.rec.stored_size > UINT64_MAX - step_.blob_offset)
    step_.blob_fits = false;
  else {
    // Read ahead to see, and kept for the caller unless it wants none of it.
    const uint64_t end = step_.blob_offset + step_.rec.stored_size;
    if (wanted_ && !wanted_(step_.rec)) in_.release(end);
    step_.blob_fits = in_.holds(end);
  }
  pos_ = step_.rec.stored_size > UINT64_MAX - step_.blob_offset ? UINT64_MAX : step_.extent_end();
  cursor_.seek(step_.blob_offset);
  if (stream_ && step_.blob_offset <= static_cast<uint64_t>(INT64_MAX))
    file_seek(stream_, static_cast<int64_t>(step_.blob_offset));
}

bool EntryIterator::header_follows_marker() {
  if (step_.kind != StepKind::END || step_.marker_is_last) return false;
  // Of an input of unknown size, what follows the marker is read to its end.
  const uint64_t size = size_ == UNKNOWN_SIZE ? in_.length() : size_;
  if (step_.offset >= size) return false;
  const uint64_t marker = step_.offset;
  // The marker may be a header whose path length lost its bits, or be
  // followed by more entries.
  return marker_is_damaged_header(in_, size, layout_, marker) ||
         scan_for_header(in_, marker + 2, size, layout_) != NO_OFFSET;
}

const EntryStep& EntryIterator::next_strict() {
  step_ = EntryStep{};
  const uint64_t p = pos_;
  step_.offset = p;
  if (p > static_cast<uint64_t>(INT64_MAX)) {
    step_.kind = StepKind::UNREACHABLE;
    return step_;
  }
  step_.kind = StepKind::CORRUPT;
  // Nothing before this header is read again.
  if (size_ == UNKNOWN_SIZE) in_.release(p);
  std::vector<uint8_t> h(layout_.size);
  cursor_.seek(p);
  if (cursor_.read(h.data(), 2) != 2) return step_;
  const size_t len = static_cast<size_t>(le_field(h.data() + H_PATH_LENGTH, 2));
  if (len == 0) {
    step_.kind = StepKind::END;
    step_.marker_is_last = size_ == UNKNOWN_SIZE ? in_.ends_at(p + 2) : size_ >= 2 && p == size_ - 2;
    return step_;
  }
  if (cursor_.read(h.data() + 2, layout_.size - 2) != layout_.size - 2) return step_;
  if (header_syndrome(h.data(), layout_.crc_len) != 0) return step_;
  if (!layout_.decode(h.data(), step_.rec, &step_.aux)) return step_;
  step_.rec.path.resize(len);
  if (cursor_.read(step_.rec.path.data(), len) != len || !stored_path_is_safe(step_.rec.path)) return step_;
  fill_entry(p);
  return step_;
}

const EntryStep& EntryIterator::take(uint64_t p, HeaderAt&& h) {
  step_ = EntryStep{};
  step_.rec = std::move(h.rec);
  step_.aux = h.aux;
  step_.corrected_bits = h.corrected_bits;
  step_.path_unsafe = h.path_unsafe;
  fill_entry(p);
  return step_;
}

const EntryStep& EntryIterator::end_at(uint64_t p, bool last, uint64_t skipped_from, uint64_t skipped_to) {
  step_ = EntryStep{};
  step_.kind = StepKind::END;
  step_.offset = p;
  step_.marker_is_last = last;
  step_.marker_missing = !last && p == size_;
  if (skipped_from != NO_OFFSET && skipped_from < skipped_to) {
    step_.skipped_from = skipped_from;
    step_.skipped_to = skipped_to;
  }
  pos_ = size_;
  return step_;
}

// Where the walk goes when no header is found from `from` on: the end
// marker when the file ends with one, else the end of the file.
const EntryStep& EntryIterator::finish(uint64_t from) {
  if (size_ >= 2 && from <= size_ - 2 && final_marker_at(in_, size_, size_ - 2))
    return end_at(size_ - 2, true, from, size_ - 2);
  return end_at(size_, false, from, size_);
}

void EntryIterator::reject() {
  if (mode_ != WalkMode::SALVAGE || step_.kind != StepKind::ENTRY) return;
  rejected_ = Rejected{};
  rejected_.active = true;
  rejected_.offset = step_.offset;
  rejected_.blob_offset = step_.blob_offset;
  rejected_.end = step_.blob_fits ? step_.extent_end() : NO_OFFSET;
  rejected_.chained = !step_.found_by_scan;
  rejected_.cut = !step_.blob_fits && step_.corrected_bits == 0 && !step_.found_by_scan;
}

// A header found by a scan is taken when the chain from it reaches the end
// marker of the file; otherwise not when it starts an archive stored inside
// an entry, ends at an end marker of its own, or stays inside the claimed
// blob of a rejected entry.
bool EntryIterator::adoptable(uint64_t q, Claim claim) {
  const ChainEnd e = chains_.probe(q);
  if (e.kind == ChainKind::ARCHIVE_END) return true;
  if (q > ARCHIVE_HEADER_SIZE && &layout_ == &current_header_layout() && archive_header_before(in_, q)) return false;
  if (e.kind == ChainKind::MARKER) return false;
  // Bytes lost inside the rejected blob move the next real header back into
  // it; the chain from there goes on past the claimed end.
  return !(q >= claim.lo && q < claim.hi && (e.last == ChainEnd::NO_HEADER || e.last < claim.hi));
}

const EntryStep* EntryIterator::resync(uint64_t from, uint64_t skip_from, Claim claim, uint64_t extra) {
  uint64_t at = from;
  for (;;) {
    uint64_t q = scanner_.next(at);
    bool is_extra = false;
    if (extra != NO_OFFSET && (q == NO_OFFSET || q >= extra)) {
      is_extra = true;
      q = extra;
      extra = NO_OFFSET;
      // The rejected entry's sizes point at the end marker: the walk ends there.
      if (final_marker_at(in_, size_, q))
        return &end_at(q, true, NO_OFFSET, NO_OFFSET);
    } else if (q == NO_OFFSET) {
      return nullptr;
    } else {
      at = q + 1;
    }
    HeaderAt h;
    if (!read_header_at(in_, size_, layout_, q, true, h) || !adoptable(q, claim)) continue;
    take(q, std::move(h));
    if (!is_extra) {
      step_.found_by_scan = true;
      step_.skipped_from = skip_from;
      step_.skipped_to = q;
    }
    return &step_;
  }
}

const EntryStep& EntryIterator::after_rejected() {
  const Rejected x = rejected_;
  rejected_.active = false;
  Claim claim;
  uint64_t extra = x.end;
  if (x.chained) {
    // A header the walk read: where its sizes point comes first.
    if (x.end != NO_OFFSET) {
      if (final_marker_at(in_, size_, x.end))
        return end_at(x.end, true, NO_OFFSET, NO_OFFSET);
      HeaderAt h;
      if (read_header_at(in_, size_, layout_, x.end, true, h)) return take(x.end, std::move(h));
      claim = Claim{x.blob_offset, x.end};
    }
    extra = NO_OFFSET;
  }
  if (const EntryStep* s = resync(x.offset + 1, x.offset, claim, extra)) return *s;
  // Nothing further.  A header that checked and whose blob the file cuts
  // short is a cut tail, already reported with the entry.
  if (x.cut) {
    end_at(size_, false, NO_OFFSET, NO_OFFSET);
    step_.marker_missing = false;
    return step_;
  }
  return finish(x.end == NO_OFFSET || x.end > size_ ? x.offset : x.end);
}

const EntryStep& EntryIterator::next_salvage() {
  if (rejected_.active) return after_rejected();
  const uint64_t p = pos_;
  if (p >= size_ || size_ - p < 2) return finish(std::min(p, size_));
  uint8_t len_bytes[2];
  if (!read_exact_at(in_, p, len_bytes, 2)) return finish(p);
  const bool marker = len_bytes[0] == 0 && len_bytes[1] == 0;
  if (marker && p == size_ - 2) return end_at(p, true, NO_OFFSET, NO_OFFSET);
  HeaderAt h;
  if (read_header_at(in_, size_, layout_, p, true, h)) return take(p, std::move(h));
  if (mode_ == WalkMode::CORRECT) {
    step_ = EntryStep{};
    step_.offset = p;
    step_.kind = marker ? StepKind::END : StepKind::CORRUPT;
    return step_;
  }
  if (const EntryStep* s = resync(marker ? p + 2 : p + 1, p, Claim{}, NO_OFFSET)) return *s;
  // An end marker followed by bytes that hold no entry: they are trailing
  // bytes, and the marker is where the archive ends.
  if (marker) return end_at(p, false, p + 2, size_);
  return finish(p);
}

}  // namespace ozarn
