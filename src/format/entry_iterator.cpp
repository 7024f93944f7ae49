// The entry iterator shared by every reader, and the salvage scan.
#include "format/entry_iterator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "bch/catalogue.h"
#include "common/file.h"
#include "format/checksum.h"
#include "format/header_fix.h"

namespace ozarn {

namespace {

// Offsets shared by every header format.
enum : size_t { H_PATH_LENGTH = 0, H_LEVEL = 2, H_FLAGS = 4, H_STORED_SIZE = 14, H_PAYLOAD_SIZE = 22 };

// Counts the start offsets tried per read, not the bytes read: scan_for_header adds one header
// length to its buffer so that a header starting at the window's last offset is still whole.
constexpr size_t SCAN_WINDOW = size_t{1} << 20;
// Blobs read whole to tell a damaged version byte from another version.
constexpr uint64_t VERSION_PROBE_BLOB_LIMIT = uint64_t{64} << 20;
// Counts steps taken, so directories and entries too large to probe use up the allowance as well.
constexpr int VERSION_PROBE_ENTRIES = 8;

uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Moves the shared file position, so nothing may rely on where the file stood before. A short read
// counts as failure, though buf may then be partly written.
bool read_at(FILE* f, uint64_t at, void* buf, uint64_t n) {
  if (at > static_cast<uint64_t>(INT64_MAX) || file_seek(f, static_cast<int64_t>(at)) != 0) return false;
  return read_bytes(f, buf, n) == n;
}

// Bytes available at p, at most n.
uint64_t avail(uint64_t size, uint64_t p, uint64_t n) { return p >= size ? 0 : std::min(n, size - p); }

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

// Cheap bounds that every header of a writer meets, checked before any CRC.
inline bool plausible(const uint8_t* h, uint64_t room) {
  // room is what the file holds after the fixed header. Testing stored first keeps room - stored
  // from wrapping: with room 100 and stored 90, a path of 11 bytes is refused because only 10
  // remain.
  const uint64_t stored = le(h + H_STORED_SIZE, 8);
  if (stored > room) return false;
  const uint64_t len = le(h + H_PATH_LENGTH, 2);
  if (len == 0 || len > room - stored) return false;
  if (h[H_LEVEL] > 9) return false;
  return le(h + H_PAYLOAD_SIZE, 8) <= stored;
}

// The full salvage check of a header image h found at `at`: fields,
// consistency, extent within the file, path rules.  rec receives the path.
bool accept_header(FILE* f, uint64_t at, const uint8_t* h, uint64_t size, const HeaderLayout& layout,
                   EntryRecord& rec, uint8_t* aux) {
  const uint64_t len = le(h + H_PATH_LENGTH, 2);
  // The subtraction relies on at <= size, which callers ensure by first finding a whole header at
  // that offset.
  if (len == 0 || size - at < layout.size) return false;
  const uint64_t room = size - at - layout.size;
  if (!layout.decode(h, rec, aux) || !layout.consistent(rec, *aux)) return false;
  // len is compared on its own first so that room - len cannot wrap, and both tests come before
  // the path is allocated or read.
  if (len > room || rec.stored_size > room - len) return false;
  rec.path.resize(len);
  if (!read_at(f, at + layout.size, rec.path.data(), len)) return false;
  return stored_path_is_safe(rec.path);
}

}  // namespace

const HeaderLayout& current_header_layout() {
  // The CRC covers the first 76 of the 80 bytes and sits in the last four, hence the second value.
  static const HeaderLayout layout{ENTRY_HEADER_SIZE, ENTRY_HEADER_SIZE - 4, current_decode, current_consistent};
  return layout;
}

// Returns the lowest offset at or after from whose bytes pass every header check, without
// correcting any bits. NO_OFFSET means nothing was found, but also that a read failed. The file
// position is left undefined for the caller.
uint64_t scan_for_header(FILE* f, uint64_t from, uint64_t size, const HeaderLayout& layout) {
  const size_t H = layout.size;
  if (size < H || from > size - H) return NO_OFFSET;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(SCAN_WINDOW + H, size - from)));
  uint64_t base = from;
  while (base <= size - H) {
    const uint64_t want = std::min<uint64_t>(buf.size(), size - base);
    if (!read_at(f, base, buf.data(), want)) return NO_OFFSET;
    const size_t last = static_cast<size_t>(want - H);
    // Since i never exceeds want - H, and want never exceeds size - base, room0 - i cannot wrap.
    const uint64_t room0 = size - base - H;
    for (size_t i = 0; i <= last; ++i) {
      const uint8_t* h = buf.data() + i;
      if (!plausible(h, room0 - i)) continue;
      // The checks run from cheap to costly: plain field bounds, then the CRC, then accept_header,
      // which has to read the path from the file.
      if (header_syndrome(h, layout.crc_len) != 0) continue;
      EntryRecord rec;
      uint8_t aux = 0;
      if (accept_header(f, base + i, h, size, layout, rec, &aux)) return base + i;
    }
    // Consecutive reads overlap by H - 1 bytes, so a header straddling two windows is not missed.
    // With H = 80 a full read of 1048656 bytes tries 1048577 offsets, and the next read repeats
    // the last 79 bytes.
    base += last + 1;
  }
  return NO_OFFSET;
}

EntryIterator::EntryIterator(FILE* f, uint64_t archive_size, WalkMode mode, const HeaderLayout& layout, uint64_t start)
    : f_(f), size_(archive_size), mode_(mode), layout_(layout), pos_(start) {}

// CORRECT shares the salvage walk but stops at the first damage it cannot correct. The result
// refers to step_, which the next call overwrites, so callers must copy what they keep.
const EntryStep& EntryIterator::next() { return mode_ == WalkMode::STRICT ? next_strict() : next_salvage(); }

// step_.rec must already hold its path, whose length places the blob. A header at 16 with a 5-byte
// path and 100 stored bytes puts the blob at 101 and the next header at 201.
void EntryIterator::fill_entry(uint64_t p) {
  step_.kind = StepKind::ENTRY;
  step_.offset = p;
  step_.blob_offset = p + layout_.size + step_.rec.path.size();
  step_.blob_fits = step_.blob_offset <= size_ && step_.rec.stored_size <= size_ - step_.blob_offset;
  // A stored size that would overflow the sum saturates instead of wrapping back into the file.
  // The strict walk then answers UNREACHABLE, and the salvage walk finishes.
  pos_ = step_.rec.stored_size > UINT64_MAX - step_.blob_offset ? UINT64_MAX : step_.extent_end();
  if (step_.blob_offset <= static_cast<uint64_t>(INT64_MAX)) file_seek(f_, static_cast<int64_t>(step_.blob_offset));
}

// Tells a true end marker from damage that merely looks like one. It applies only after an END
// step with bytes behind the marker, and leaves pos_ and step_ alone.
bool EntryIterator::header_follows_marker() {
  if (step_.kind != StepKind::END || step_.marker_is_last || step_.offset >= size_) return false;
  const uint64_t marker = step_.offset;
  // The marker may be a header whose path length lost its bits...
  std::vector<uint8_t> h(layout_.size);
  if (avail(size_, marker, layout_.size) == layout_.size && read_at(f_, marker, h.data(), h.size())) {
    BitFlips flips;
    // Bits 0 to 15 are the path length, so only a correction that touches that field can explain
    // why a header read as a marker.
    if (find_bit_flips(h.data(), layout_.crc_len, &flips) && flips.count > 0 && flips.bit[0] < 16) {
      correct_header_bits(h.data(), layout_.crc_len);
      EntryRecord rec;
      uint8_t aux = 0;
      if (accept_header(f_, marker, h.data(), size_, layout_, rec, &aux)) return true;
    }
  }
  // ... or be followed by more entries.
  return scan_for_header(f_, marker + 2, size_, layout_) != NO_OFFSET;
}

const EntryStep& EntryIterator::next_strict() {
  step_ = EntryStep{};
  const uint64_t p = pos_;
  step_.offset = p;
  if (p > static_cast<uint64_t>(INT64_MAX)) {
    step_.kind = StepKind::UNREACHABLE;
    return step_;
  }
  // Set in advance so that each early return below reports CORRUPT. pos_ moves only in fill_entry,
  // so calling again after a failure examines the same offset.
  step_.kind = StepKind::CORRUPT;
  std::vector<uint8_t> h(layout_.size);
  // Two bytes are read first because an end marker need not have a whole header's worth of bytes
  // after it.
  if (file_seek(f_, static_cast<int64_t>(p)) != 0 || read_bytes(f_, h.data(), 2) != 2) return step_;
  const size_t len = static_cast<size_t>(le(h.data() + H_PATH_LENGTH, 2));
  if (len == 0) {
    step_.kind = StepKind::END;
    step_.marker_is_last = size_ >= 2 && p == size_ - 2;
    return step_;
  }
  if (read_bytes(f_, h.data() + 2, layout_.size - 2) != layout_.size - 2) return step_;
  if (header_syndrome(h.data(), layout_.crc_len) != 0) return step_;
  if (!layout_.decode(h.data(), step_.rec, &step_.aux)) return step_;
  step_.rec.path.resize(len);
  if (read_bytes(f_, step_.rec.path.data(), len) != len || !stored_path_is_safe(step_.rec.path)) return step_;
  fill_entry(p);
  return step_;
}

// Writes to step_ only on success, so a failed attempt leaves no half-filled entry. The caller
// clears step_ beforehand, because fields not set here keep their values.
bool EntryIterator::entry_at(uint64_t p, bool allow_correction) {
  std::vector<uint8_t> h(layout_.size);
  if (avail(size_, p, layout_.size) != layout_.size || !read_at(f_, p, h.data(), h.size())) return false;
  int flipped = 0;
  if (header_syndrome(h.data(), layout_.crc_len) != 0) {
    if (!allow_correction) return false;
    flipped = correct_header_bits(h.data(), layout_.crc_len);
    if (flipped <= 0) return false;
  }
  EntryRecord rec;
  uint8_t aux = 0;
  bool unsafe = false;
  if (flipped > 0) {
    // A corrected header must read as a writer made it.
    if (!accept_header(f_, p, h.data(), size_, layout_, rec, &aux)) return false;
  } else {
    // A header that checks is taken as it is; only its path may be damaged.
    const size_t len = static_cast<size_t>(le(h.data() + H_PATH_LENGTH, 2));
    if (len == 0 || !layout_.decode(h.data(), rec, &aux)) return false;
    if (avail(size_, p + layout_.size, len) != len) return false;
    rec.path.resize(len);
    if (!read_at(f_, p + layout_.size, rec.path.data(), len)) return false;
    // An unsafe path is flagged rather than refused, so the entry's extent still carries the walk
    // to the next header.
    unsafe = !stored_path_is_safe(rec.path);
  }
  step_.rec = std::move(rec);
  step_.aux = aux;
  step_.corrected_bits = flipped;
  step_.path_unsafe = unsafe;
  fill_entry(p);
  return true;
}

// Called when the entry just returned proves bad. An entry reached directly, uncorrected and with
// a fitting blob, is trusted for its extent, so the walk goes on after it; otherwise the next call
// scans from one byte past its header.
void EntryIterator::reject() {
  if (mode_ != WalkMode::SALVAGE || step_.kind != StepKind::ENTRY) return;
  if (!step_.found_by_scan && step_.corrected_bits == 0 && step_.blob_fits) return;
  rescan_from_ = step_.offset + 1;
  rescan_expected_ = pos_;
  rescan_cut_ = step_.blob_fits == false && step_.corrected_bits == 0 && !step_.found_by_scan;
}

const EntryStep& EntryIterator::next_salvage() {
  uint64_t skip_from = NO_OFFSET;
  uint64_t p = pos_;
  // Where the walk goes when no header is found from `from` on: the end
  // marker when the file ends with one, else the end of the file.
  auto finish = [&](uint64_t from) -> const EntryStep& {
    step_ = EntryStep{};
    step_.kind = StepKind::END;
    uint8_t tail[2] = {1, 1};
    // The marker counts only if it lies wholly at or after from, so bytes already walked are not
    // taken for it. With size 1000, from 700 and two final zero bytes, the marker is at 998 and
    // 700 to 998 is skipped.
    if (size_ >= 2 && from <= size_ - 2 && read_at(f_, size_ - 2, tail, 2) && tail[0] == 0 && tail[1] == 0) {
      step_.offset = size_ - 2;
      step_.marker_is_last = true;
    } else {
      step_.offset = size_;
      step_.marker_missing = true;
    }
    if (from < step_.offset) {
      step_.skipped_from = from;
      step_.skipped_to = step_.offset;
    }
    pos_ = size_;
    return step_;
  };

  if (rescan_from_ != NO_OFFSET) {
    const uint64_t origin = rescan_from_ - 1, expected = rescan_expected_;
    rescan_from_ = NO_OFFSET;
    // A hit exactly at the expected offset confirms the rejected entry's extent, and nothing is
    // skipped. Any other hit means the extent was wrong, so the skipped range starts at the
    // rejected header itself.
    const uint64_t q = scan_for_header(f_, origin + 1, size_, layout_);
    if (q == NO_OFFSET) {
      // Nothing further.  A header that checked and whose blob the file
      // cuts short is a cut tail, already reported with the entry.
      if (expected >= size_ && rescan_cut_) {
        step_ = EntryStep{};
        step_.kind = StepKind::END;
        step_.offset = size_;
        pos_ = size_;
        return step_;
      }
      if (expected >= size_) return finish(origin);
      // No header follows, but the expected offset is inside the file and may hold the end marker,
      // so the loop looks there.
      p = expected;
    } else if (q == expected) {
      p = q;
    } else {
      skip_from = origin;
      p = q;
    }
  }

  for (;;) {
    // pos_ may be saturated at UINT64_MAX, hence the clamp to size_. A single leftover byte can
    // hold neither marker nor header.
    if (p >= size_ || size_ - p < 2) return finish(skip_from != NO_OFFSET ? skip_from : std::min(p, size_));
    uint8_t len_bytes[2];
    if (!read_at(f_, p, len_bytes, 2)) return finish(skip_from != NO_OFFSET ? skip_from : p);
    const bool marker = len_bytes[0] == 0 && len_bytes[1] == 0;
    if (marker && p == size_ - 2) {
      step_ = EntryStep{};
      step_.kind = StepKind::END;
      step_.offset = p;
      step_.marker_is_last = true;
      if (skip_from != NO_OFFSET) {
        step_.skipped_from = skip_from;
        step_.skipped_to = p;
      }
      pos_ = size_;
      return step_;
    }
    const bool scanned = skip_from != NO_OFFSET;
    step_ = EntryStep{};
    // Tried even when the two bytes are zero, since they may be a path length that correction can
    // restore.
    if (entry_at(p, true)) {
      step_.found_by_scan = scanned;
      if (scanned) {
        step_.skipped_from = skip_from;
        step_.skipped_to = p;
      }
      return step_;
    }
    if (mode_ == WalkMode::CORRECT) {
      step_ = EntryStep{};
      step_.offset = p;
      step_.kind = marker ? StepKind::END : StepKind::CORRUPT;
      return step_;
    }
    // Set once and kept, so a run of failed offsets is reported as one skipped range.
    if (skip_from == NO_OFFSET) skip_from = p;
    // An end marker followed by bytes that hold no entry: they are trailing
    // bytes, and the marker is where the archive ends.
    const uint64_t q = scan_for_header(f_, marker ? p + 2 : p + 1, size_, layout_);
    if (q == NO_OFFSET) {
      // Only a marker reached with nothing skipped before it ends the archive here; after earlier
      // damage, finish reports the whole range from skip_from.
      if (!marker || p != skip_from) return finish(skip_from);
      step_ = EntryStep{};
      step_.kind = StepKind::END;
      step_.offset = p;
      step_.skipped_from = p + 2;
      step_.skipped_to = size_;
      pos_ = size_;
      return step_;
    }
    p = q;
  }
}

// Sums the payload bytes as they lie in the blob, correcting nothing, so a damaged bit shows as a
// mismatch. An unknown code yields 0xFFFF, the CRC of no bytes.
uint16_t payload_crc16_as_stored(const uint8_t* blob, uint64_t stored_size, uint64_t payload_size, bool has_bch,
                                 uint16_t code_id) {
  if (!has_bch) return crc16(blob, std::min(payload_size, stored_size));
  const BchCode* code = bch_code_by_id(code_id);
  if (!code) return crc16(blob, 0);
  const uint64_t k = bch_data_bytes(*code), parity = bch_parity_bytes(*code);
  uint16_t reg = 0xFFFF;
  uint64_t at = 0;
  for (uint64_t done = 0; done < payload_size && at < stored_size;) {
    // Each block is up to k data bytes followed by parity. If k were 100 and parity 10, a 250-byte
    // payload would be taken from blob bytes 0-99, 110-209 and 220-269. The last term stops at the
    // end of a short blob.
    const uint64_t n = std::min({k, payload_size - done, stored_size - at});
    reg = crc16_update(reg, blob + at, n);
    done += n;
    at += n + parity;
  }
  return reg;
}

// Returns 0 for an intact magic and version, 1 when they are damaged but the entries bear out this
// format, and -1 otherwise.
int salvage_archive_header(FILE* f, uint64_t size) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (size < ARCHIVE_HEADER_SIZE || !read_at(f, 0, h, sizeof h)) return -1;
  int distance = std::popcount(static_cast<unsigned>(h[4] ^ ARCHIVE_VERSION));
  for (int i = 0; i < 4; ++i) distance += std::popcount(static_cast<unsigned>(h[i] ^ uint8_t(ARCHIVE_MAGIC[i])));
  if (distance == 0) return 0;
  // Version 4 differs from 5 by a single bit, so a small distance alone cannot tell an older
  // archive from a damaged one.
  if (distance > 2) return -1;

  // Another version, or damage?  The entries that follow decide.
  EntryIterator it(f, size, WalkMode::STRICT);
  int matched = 0, mismatched = 0;
  for (int n = 0; n < VERSION_PROBE_ENTRIES; ++n) {
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) break;
    if (s.rec.is_directory() || !s.blob_fits || s.rec.stored_size > VERSION_PROBE_BLOB_LIMIT) continue;
    std::vector<uint8_t> blob(static_cast<size_t>(s.rec.stored_size));
    if (!read_at(f, s.blob_offset, blob.data(), blob.size())) break;
    const uint16_t c =
        payload_crc16_as_stored(blob.data(), blob.size(), s.rec.payload_size, s.rec.has_bch(), s.rec.code_id());
    ++(c == s.rec.crc16 ? matched : mismatched);
  }
  // A tie or no evidence counts against this format: 3 matches to 1 mismatch give 1, while 1 to 1
  // gives -1.
  return matched > 0 && matched > mismatched ? 1 : -1;
}

}  // namespace ozarn
