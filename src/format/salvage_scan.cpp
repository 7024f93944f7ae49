// Scan, header check and chain probe of the salvage walk.
#include "format/salvage_scan.h"

#include <algorithm>
#include <cstring>

#include "common/file.h"
#include "format/entry_iterator.h"
#include "format/header_fix.h"

namespace ozarn {

namespace {

// Offsets shared by every header format.
enum : size_t { H_PATH_LENGTH = 0, H_LEVEL = 2, H_STORED_SIZE = 14, H_PAYLOAD_SIZE = 22 };

constexpr size_t SCAN_WINDOW = size_t{1} << 20;
// Two zero bytes followed by this many more are zeroed bytes, not the end
// marker of an archive stored inside an entry (parity or the next header
// follows that one).
constexpr size_t ZERO_RUN = 16;

uint64_t avail(uint64_t size, uint64_t p, uint64_t n) { return p >= size ? 0 : std::min(n, size - p); }

// Cheap bounds that every header of a writer meets, checked before any CRC.
inline bool plausible_field(const uint8_t* h, uint64_t room) {
  const uint64_t stored = le_field(h + H_STORED_SIZE, 8);
  if (stored > room) return false;
  const uint64_t len = le_field(h + H_PATH_LENGTH, 2);
  if (len == 0 || len > room - stored) return false;
  if (h[H_LEVEL] > 9) return false;
  return le_field(h + H_PAYLOAD_SIZE, 8) <= stored;
}

// The full salvage check of a header image h found at `at`: fields,
// consistency, extent within the file, path rules.  rec receives the path,
// taken from `window` (the bytes from `at` on that are at hand) when it
// holds them, else read from the file.
bool accept_header(const ArchiveInput& in, uint64_t at, const uint8_t* h, uint64_t size, const HeaderLayout& layout,
                   EntryRecord& rec, uint8_t* aux, const uint8_t* window = nullptr, size_t window_len = 0) {
  const uint64_t len = le_field(h + H_PATH_LENGTH, 2);
  if (len == 0 || size - at < layout.size) return false;
  const uint64_t room = size - at - layout.size;
  if (!layout.decode(h, rec, aux) || !layout.consistent(rec, *aux)) return false;
  if (len > room || rec.stored_size > room - len) return false;
  rec.path.resize(len);
  if (window && window_len >= layout.size + len)
    std::memcpy(rec.path.data(), window + layout.size, len);
  else if (!read_exact_at(in, at + layout.size, rec.path.data(), len))
    return false;
  return stored_path_is_safe(rec.path);
}

}  // namespace

uint64_t le_field(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_exact_at(const ArchiveInput& in, uint64_t at, void* buf, uint64_t n) { return in.read_exact(at, buf, n); }

bool final_marker_at(const ArchiveInput& in, uint64_t size, uint64_t p) {
  uint8_t m[2] = {1, 1};
  return size >= 2 && p == size - 2 && read_exact_at(in, p, m, 2) && m[0] == 0 && m[1] == 0;
}

bool read_header_at(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout, uint64_t p, bool allow_correction,
                    HeaderAt& out) {
  std::vector<uint8_t> h(layout.size);
  if (avail(size, p, layout.size) != layout.size || !read_exact_at(in, p, h.data(), h.size())) return false;
  int flipped = 0;
  if (header_syndrome(h.data(), layout.crc_len) != 0) {
    if (!allow_correction) return false;
    flipped = correct_header_bits(h.data(), layout.crc_len);
    if (flipped <= 0) return false;
  }
  HeaderAt r;
  if (flipped > 0) {
    // A corrected header must read as a writer made it.
    if (!accept_header(in, p, h.data(), size, layout, r.rec, &r.aux)) return false;
  } else {
    // A header that checks is taken as it is; only its path may be damaged.
    const size_t len = static_cast<size_t>(le_field(h.data() + H_PATH_LENGTH, 2));
    if (len == 0 || !layout.decode(h.data(), r.rec, &r.aux)) return false;
    if (avail(size, p + layout.size, len) != len) return false;
    r.rec.path.resize(len);
    if (!read_exact_at(in, p + layout.size, r.rec.path.data(), len)) return false;
    r.path_unsafe = !stored_path_is_safe(r.rec.path);
  }
  r.corrected_bits = flipped;
  r.blob_offset = p + layout.size + r.rec.path.size();
  r.blob_fits = r.blob_offset <= size && r.rec.stored_size <= size - r.blob_offset;
  out = std::move(r);
  return true;
}

bool marker_is_damaged_header(const ArchiveInput& in, uint64_t size, const HeaderLayout& layout, uint64_t p) {
  std::vector<uint8_t> h(layout.size);
  if (avail(size, p, layout.size) != layout.size || !read_exact_at(in, p, h.data(), h.size())) return false;
  BitFlips flips;
  if (!find_bit_flips(h.data(), layout.crc_len, &flips) || flips.count == 0 || flips.bit[0] >= 16) return false;
  correct_header_bits(h.data(), layout.crc_len);
  EntryRecord rec;
  uint8_t aux = 0;
  return accept_header(in, p, h.data(), size, layout, rec, &aux);
}

uint64_t HeaderScanner::next(uint64_t from) {
  if (asked_ <= from && from <= found_) return found_;
  asked_ = from;
  found_ = scan(from);
  return found_;
}

uint64_t HeaderScanner::scan(uint64_t from) {
  const size_t H = layout_.size;
  if (size_ < H || from > size_ - H) return NO_OFFSET;
  uint64_t p = from;
  while (p <= size_ - H) {
    if (buf_.empty() || p < base_ || p - base_ + H > buf_.size()) {
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(SCAN_WINDOW + H, size_ - p)));
      if (!read_exact_at(in_, p, buf_.data(), buf_.size())) {
        buf_.clear();
        return NO_OFFSET;
      }
      base_ = p;
    }
    const size_t last = buf_.size() - H;
    const uint64_t room0 = size_ - base_ - H;
    for (size_t i = static_cast<size_t>(p - base_); i <= last; ++i) {
      const uint8_t* h = buf_.data() + i;
      if (!plausible_field(h, room0 - i)) continue;
      if (header_syndrome(h, layout_.crc_len) != 0) continue;
      EntryRecord rec;
      uint8_t aux = 0;
      if (accept_header(in_, base_ + i, h, size_, layout_, rec, &aux, h, buf_.size() - i)) return base_ + i;
    }
    p = base_ + last + 1;
  }
  return NO_OFFSET;
}

ChainEnd ChainProbe::probe(uint64_t p) {
  std::vector<uint64_t> passed;
  ChainEnd end;
  for (;;) {
    if (auto known = ends_.find(p); known != ends_.end()) {
      end = known->second;
      break;
    }
    end = ChainEnd{ChainKind::BROKEN, p};
    uint8_t head[2 + ZERO_RUN];
    const size_t n = static_cast<size_t>(avail(size_, p, sizeof head));
    if (n < 2 || !read_exact_at(in_, p, head, n)) break;
    if (head[0] == 0 && head[1] == 0 && !marker_is_damaged_header(in_, size_, layout_, p)) {
      if (p == size_ - 2)
        end.kind = ChainKind::ARCHIVE_END;
      else if (p + 4 == size_ || !std::all_of(head, head + n, [](uint8_t b) { return b == 0; }))
        end.kind = ChainKind::MARKER;  // (an archive stored last, without parity, ends right before the marker)
      break;
    }
    HeaderAt h;
    if (!read_header_at(in_, size_, layout_, p, true, h) || !h.blob_fits) break;
    passed.push_back(p);
    end.last = p;
    p = h.end();
  }
  if (!passed.empty() && end.last == ChainEnd::NO_HEADER) end.last = passed.back();
  for (uint64_t q : passed) ends_[q] = end;
  return end;
}

bool archive_header_before(const ArchiveInput& in, uint64_t p) {
  if (p < ARCHIVE_HEADER_SIZE) return false;
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (!read_exact_at(in, p - ARCHIVE_HEADER_SIZE, h, sizeof h)) return false;
  return std::memcmp(h, ARCHIVE_MAGIC, 4) == 0 && h[4] == ARCHIVE_VERSION;
}

}  // namespace ozarn
