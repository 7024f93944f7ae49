// The stored-bytes layer on crafted headers and blobs (see entry_input.h;
// only the raw form is used): the layout of the header's code over the
// blob, its standard decoding into a payload view, and the payload's lzip
// members found and unpacked side by side in place.  The view read in
// order must give what the decoded codewords hold, its CRC-16 must be the
// one the decoding reports, members found must tile the payload, and data
// unpacked in place must equal the in-order decoding of the whole payload.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "blob/layout.h"
#include "blob/lz_members.h"
#include "blob/lz_unpack.h"
#include "blob/members_in_place.h"
#include "blob/view.h"
#include "entry_input.h"
#include "format/checksum.h"
#include "fuzz_support.h"

using namespace ozarn;

namespace {

// A sink in memory that takes writes in place, as a file does.
class PlaceSink final : public MemorySink {
 public:
  bool prepare_write_at() override { return true; }
  int write_at(uint64_t offset, const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes.size() < offset + n) bytes.resize(static_cast<size_t>(offset + n));
    std::memcpy(bytes.data() + offset, p, n);
    return 0;
  }
  int64_t read_back(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset + n > bytes.size()) return -1;
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  }

 private:
  std::mutex mu_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  ozarn_fuzz::EntryInput in;
  if (!ozarn_fuzz::parse_entry_input(data, size, in)) return 0;
  const EntryRecord& r = in.rec;
  // Payloads held here stay small, whatever the header claims.
  if (r.payload_size > (uint64_t{1} << 22)) return 0;
  BlobLayout lay;
  if (!blob_layout_of(r.has_bch(), r.code_id(), r.payload_size, in.rest_len, lay)) return 0;
  MemorySource blob(in.rest, in.rest_len, 4093);
  std::vector<uint8_t> payload(static_cast<size_t>(r.payload_size));
  StandardDecoding d;
  if (lay.code) {
    d = standard_decoding(blob, in.rest_len, lay);
    FUZZ_CHECK(!d.read_failed);
    FUZZ_CHECK(std::is_sorted(d.failed.begin(), d.failed.end()));
    FUZZ_CHECK(std::is_sorted(d.corrections.begin(), d.corrections.end(),
                              [](const Correction& a, const Correction& b) { return a.offset < b.offset; }));
  }
  PayloadView view(blob, lay, lay.code ? &d.corrections : nullptr);
  FUZZ_CHECK(read_exact(view, payload.data(), payload.size()));
  if (lay.code) FUZZ_CHECK(d.crc == crc16(payload.data(), payload.size()));
  // Out of order, the same bytes.
  if (!payload.empty()) {
    const uint64_t from = r.original_size % payload.size();
    std::vector<uint8_t> part(payload.size() - static_cast<size_t>(from));
    FUZZ_CHECK(read_exact_at(view, from, part.data(), part.size()));
    FUZZ_CHECK(std::equal(part.begin(), part.end(), payload.begin() + static_cast<std::ptrdiff_t>(from)));
  }
  // The members of the payload.
  const uint64_t limit = std::min<uint64_t>(r.original_size, 4 << 20);
  LzMemberBounds bounds;
  bounds.size_limit = limit;
  std::vector<LzMember> members;
  if (find_lz_members(payload.data(), payload.size(), bounds, members)) {
    uint64_t at = 0, data_at = 0;
    for (const LzMember& m : members) {
      FUZZ_CHECK(m.offset == at && m.data_offset == data_at);
      at += m.size;
      data_at += m.data_size;
    }
    FUZZ_CHECK(at == payload.size() && data_at <= limit);
  }
  PlaceSink placed;
  uint64_t placed_size = 0;
  const MembersInPlace got = unpack_members_in_place(view, payload.size(), r.digest.data(), limit, placed, &placed_size);
  if (got == MembersInPlace::ok || got == MembersInPlace::mismatch) {
    std::vector<uint8_t> whole;
    FUZZ_CHECK(lz_decompress(payload.data(), payload.size(), whole, limit) == 0);
    FUZZ_CHECK(placed.bytes == whole);
    FUZZ_CHECK((got == MembersInPlace::ok) == ozarn_fuzz::digest_of(whole, r.digest.data()));
    if (got == MembersInPlace::ok) FUZZ_CHECK(placed_size == whole.size());
  }
  FUZZ_CHECK(got != MembersInPlace::write_failed);
  return 0;
}
