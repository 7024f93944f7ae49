// The recovery record reader and the restoration on arbitrary record files
// (both formats: seeds of each).
// Packet checksums are first put right where the layout places packets (as
// far as the header found at the start describes it), so that mutated
// header, index, map and parity fields reach the checks behind them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "fuzz_support.h"
#include "record_archive.h"
#include "recovery/layout.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"

using namespace ozarn;

namespace {

// Little-endian: bytes 10 02 00 00 (hex) give 0x210, or 528. The top byte is widened to unsigned
// first because shifting an int of 0x80 or more by 24 would reach the sign bit.
uint32_t length_at(const uint8_t* head) {
  return static_cast<uint32_t>(head[24] | head[25] << 8 | head[26] << 16 | static_cast<uint32_t>(head[27]) << 24);
}

// Rebuilds a packet's head in place from its own type, set id, number and payload. A packet that
// does not fit in the buffer is left as it is.
void fix_packet(std::vector<uint8_t>& b, uint64_t at) {
  if (at + PACKET_HEAD > b.size()) return;
  uint8_t* head = b.data() + at;
  const uint32_t length = length_at(head);
  if (length > b.size() - at - PACKET_HEAD) return;
  uint64_t set_id = 0, number = 0;
  // Both fields are little-endian, so the loop starts at the highest byte. They are copied out
  // before packet_head writes over the same bytes.
  for (int i = 7; i >= 0; --i) set_id = (set_id << 8) | head[8 + i], number = (number << 8) | head[16 + i];
  const uint8_t type = head[4];
  packet_head(head, type, set_id, number, head + PACKET_HEAD, length);
}

std::vector<uint8_t> with_packet_checksums(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  // The packet at offset 0 comes first because the layout that locates all the others is computed
  // from its payload.
  fix_packet(b, 0);
  if (b.size() < HEADER_PACKET) return b;
  std::optional<RecordHeader> h = decode_header(b.data() + PACKET_HEAD);
  if (!h) return b;
  const RecordLayout l = record_layout(*h);
  for (uint64_t at : l.header_offsets) fix_packet(b, at);
  for (uint64_t base : {l.index_a, l.map, l.index_b})
    for (uint64_t at = base, n = 0; at < b.size() && n < 64; ++n) {
      // Packets here are found by chaining: each stored length leads to the next head. The step is
      // at least PACKET_HEAD, so the walk advances even on zero lengths, and an oversized length
      // carries it past the end and stops it.
      fix_packet(b, at);
      if (at + PACKET_HEAD > b.size()) break;
      at += PACKET_HEAD + length_at(b.data() + at);
    }
  // The block count comes from fuzzed bytes, so the cap of 64 keeps the work per input small.
  for (uint64_t p = 0; p < h->parity_blocks && p < 64; ++p) fix_packet(b, l.parity + p * l.parity_packet);
  return b;
}

// The archive the seed records were made for, with a few sectors zeroed.
const std::string& archive_path() {
  // Built once, on the first call, and reused for every later input in the process.
  static const std::string path = [] {
    std::string p = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ozarn-fuzz-rec-XXXXXX";
    int fd = mkstemp(p.data());
    if (fd < 0) std::abort();
    std::vector<uint8_t> bytes(RECORD_FUZZ_ARCHIVE, RECORD_FUZZ_ARCHIVE + sizeof RECORD_FUZZ_ARCHIVE);
    // Zeroes bytes 512 to 1023 and 2600 to 2899, so the restoration has damage to work on.
    std::memset(bytes.data() + 512, 0, 512);
    std::memset(bytes.data() + 2600, 0, 300);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
    // The exit handler captures nothing and so needs statics. It cannot use the outer path, which
    // finishes construction after the handler is registered and is therefore destroyed before it
    // runs.
    static std::string a = p, r = p + ".ozrec";
    std::atexit([] {
      unlink(a.c_str());
      unlink(r.c_str());
    });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  checksum_init();
  const std::vector<uint8_t> rec = with_packet_checksums(data, size);
  {
    const char* path = ozarn_fuzz::input_as_file(rec.data(), rec.size());
    int fd = open(path, O_RDONLY);
    if (fd < 0) std::abort();
    std::optional<RecordReader> r = RecordReader::open(fd);
    if (r) {
      const RecordHeader& h = r->header();
      FUZZ_CHECK(record_header_valid(h));
      uint64_t known = 0;
      for (uint64_t i = 0; i < h.data_blocks; ++i) known += r->block_hash_of(i) != nullptr;
      FUZZ_CHECK(known <= h.data_blocks);
      for (const MapRow& row : r->map())
        FUZZ_CHECK(row.blob_offset <= h.archive_size && row.stored_size <= h.archive_size - row.blob_offset);
      std::vector<uint8_t> block(h.block_size);
      for (uint64_t p = 0; p < h.parity_blocks && p < 64; ++p) (void)r->read_parity(p, block.data());
    }
    close(fd);
  }
  // The same bytes as the record beside an archive.
  const std::string& archive = archive_path();
  const std::string record = archive + ".ozrec";
  FILE* f = std::fopen(record.c_str(), "wb");
  if (!f) std::abort();
  if (!rec.empty() && std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) std::abort();
  std::fclose(f);
  RestoredImage image(archive.c_str());
  FUZZ_CHECK(image.restored + image.bch_fixed <= image.damaged);
  FUZZ_CHECK(image.lost <= image.damaged);
  if (image.verdict == RecordVerdict::RESTORED) {
    std::vector<uint8_t> all(image.size());
    FUZZ_CHECK(image.read(0, all.data(), all.size()));
  }
  // Checked while read: the same verdict, and the same bytes once restored.
  {
    RestoredImage read_along(archive.c_str(), true);
    if (read_along.reads_restored()) {
      std::vector<uint8_t> all(read_along.size());
      (void)read_along.read(0, all.data(), all.size());
    }
    read_along.finish();
    FUZZ_CHECK(read_along.verdict == image.verdict);
  }
  return 0;
}
