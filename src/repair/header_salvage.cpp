#include "repair/header_salvage.h"

#include <bit>
#include <vector>

#include "bch/catalogue.h"
#include "blob/layout.h"
#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/salvage_scan.h"

namespace ozarn {

namespace {

// Blobs read whole to tell a damaged version byte from another version.
constexpr uint64_t VERSION_PROBE_BLOB_LIMIT = uint64_t{64} << 20;
constexpr int VERSION_PROBE_ENTRIES = 8;

// CRC-16 of the payload of an entry's blob as it is stored (nothing
// corrected, parity left out); an unknown code gives the CRC-16 of nothing.
uint16_t crc16_as_stored(const std::vector<uint8_t>& blob, const EntryRecord& rec) {
  const BchCode* code = rec.has_bch() ? bch_code_by_id(rec.code_id()) : nullptr;
  if (rec.has_bch() && !code) return crc16(blob.data(), 0);
  return stored_payload_crc16(blob.data(), blob.size(), blob_layout(code, rec.payload_size));
}

}  // namespace

int salvage_archive_header(FILE* f, uint64_t size) { return salvage_archive_header(StreamInput(f, size), size); }

int salvage_archive_header(const ArchiveInput& in, uint64_t size) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (size < ARCHIVE_HEADER_SIZE || !read_exact_at(in, 0, h, sizeof h)) return -1;
  int distance = std::popcount(static_cast<unsigned>(h[4] ^ ARCHIVE_VERSION));
  for (int i = 0; i < 4; ++i) distance += std::popcount(static_cast<unsigned>(h[i] ^ uint8_t(ARCHIVE_MAGIC[i])));
  if (distance == 0) return 0;
  if (distance > 2) return -1;

  // Another version, or damage?  The entries that follow decide.
  EntryIterator it(in, size, WalkMode::STRICT);
  int matched = 0, mismatched = 0;
  for (int n = 0; n < VERSION_PROBE_ENTRIES; ++n) {
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) break;
    if (s.rec.is_directory() || !s.blob_fits || s.rec.stored_size > VERSION_PROBE_BLOB_LIMIT) continue;
    std::vector<uint8_t> blob(static_cast<size_t>(s.rec.stored_size));
    if (!read_exact_at(in, s.blob_offset, blob.data(), blob.size())) break;
    ++(crc16_as_stored(blob, s.rec) == s.rec.crc16 ? matched : mismatched);
  }
  return matched > 0 && matched > mismatched ? 1 : -1;
}

}  // namespace ozarn
