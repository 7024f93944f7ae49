// Record layout arithmetic, packet images and the block-size choice.
#include "recovery/layout.h"

#include <algorithm>
#include <cstring>

#include "bch/catalogue.h"
#include "format/checksum.h"
#include "recovery/gf256.h"
#include "recovery/gf65536.h"

namespace ozarn {

namespace {

// Shifting out the low byte first gives the same little-endian bytes on every host and needs no
// alignment: 0x0102 becomes 02 01 and six zeros.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte, so p[0] ends up lowest; this undoes put64.
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Archive size times parity blocks at most, unless that leaves fewer than
// PARITY_FLOOR parity blocks (then the block grows no further for it).
constexpr uint64_t WORK_BOUND = uint64_t{1} << 37;
constexpr uint64_t PARITY_FLOOR = 64;

// Adding the remainder test to the quotient avoids the overflow that a + b - 1 could cause. b must
// not be 0, so callers check block size and group count first.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Each packet begun costs a whole head, and the last one carries only the rows left: 300 hashes at
// 256 per packet take 2 * 48 + 300 * 8 = 2496 bytes.
uint64_t chunked_bytes(uint64_t count, uint64_t per_packet, uint64_t row) {
  return ceil_div(count, per_packet) * PACKET_HEAD + count * row;
}

// Covers only the first 32 head bytes, since the sum itself is stored from byte 32 on. With length
// 0 the payload is not touched and may be null.
void checksum16(const uint8_t* head32, const uint8_t* payload, uint32_t length, uint8_t out[16]) {
  Sha256 sum;
  sum.update(head32, 32);
  if (length) sum.update(payload, length);
  uint8_t d[32];
  sum.final(d);
  std::memcpy(out, d, 16);
}

}  // namespace

// Counts the blocks g, g + G, g + 2G and so on below N. With N = 10 and G = 4, groups 0 and 1 have
// 3 columns, groups 2 and 3 have 2. The comparison keeps the unsigned subtraction from wrapping.
uint64_t group_columns(const RecordHeader& h, uint64_t g) {
  return h.data_blocks > g ? ceil_div(h.data_blocks - g, h.groups) : 0;
}
uint64_t group_rows(const RecordHeader& h, uint64_t g) {
  return h.parity_blocks > g ? ceil_div(h.parity_blocks - g, h.groups) : 0;
}
// Group 0 is never narrower than another, so this equals group_columns(h, 0).
uint64_t max_columns(const RecordHeader& h) { return ceil_div(h.data_blocks, h.groups); }

// Each version has its own limits. The block size is checked before it is used as a divisor, and
// so is the group count.
bool record_header_valid(const RecordHeader& h) {
  const uint32_t b = h.block_size;
  if (h.archive_size == 0 || h.archive_size > (uint64_t{1} << 56)) return false;
  if (h.percent < 1 || h.percent > 100) return false;
  if (h.version == RECORD_VERSION) {
    if (b < MIN_BLOCK || b > MAX_BLOCK_WIDE || b % MIN_BLOCK != 0) return false;
    if (h.data_blocks != ceil_div(h.archive_size, b)) return false;
    if (h.groups != 1 || h.map_entries != 0 || h.parity_blocks == 0) return false;
    return h.parity_blocks <= GF16_SYMBOLS / 2 && h.data_blocks + h.parity_blocks <= GF16_SYMBOLS;
  }
  if (h.version != RECORD_VERSION_GROUPS) return false;
  // b & (b - 1) is 0 only for a power of two, which version 1 requires; version 2 takes any
  // multiple of 512.
  if (b < MIN_BLOCK || b > MAX_BLOCK || (b & (b - 1)) != 0) return false;
  if (h.data_blocks != ceil_div(h.archive_size, b) || h.data_blocks > MAX_BLOCKS_GROUPS) return false;
  if (h.groups == 0 || h.parity_blocks < h.groups || h.groups > h.data_blocks) return false;
  if (max_columns(h) + ceil_div(h.parity_blocks, h.groups) > GF256_MAX_BLOCKS) return false;
  // At 16 bytes a row, this keeps the map smaller than the archive.
  return h.map_entries <= h.archive_size / 80;
}

// Each offset is the end of the part before it, so the order of these sums is the file format.
// Headers lie at the start, middle and end, and the parity separates the two index copies, so one
// run of damage is less likely to take every copy.
RecordLayout record_layout(const RecordHeader& h) {
  RecordLayout l;
  l.index_bytes = chunked_bytes(h.data_blocks, index_chunk(h), BLOCK_HASH);
  l.map_bytes = chunked_bytes(h.map_entries, MAP_CHUNK, MAP_ROW);
  l.parity_packet = PACKET_HEAD + h.block_size;
  l.header_offsets[0] = 0;
  l.index_a = HEADER_PACKET;
  l.map = l.index_a + l.index_bytes;
  l.header_offsets[1] = l.map + l.map_bytes;
  l.parity = l.header_offsets[1] + HEADER_PACKET;
  l.index_b = l.parity + uint64_t{h.parity_blocks} * l.parity_packet;
  l.header_offsets[2] = l.index_b + l.index_bytes;
  l.total = l.header_offsets[2] + HEADER_PACKET;
  return l;
}

// The result may be unusable for extreme sizes, so it must pass record_header_valid before
// record_layout sees it.
RecordHeader plan_record(uint64_t size, int percent) {
  RecordHeader h;
  h.archive_size = size;
  h.percent = static_cast<uint8_t>(percent);
  h.groups = 1;
  const uint64_t p = static_cast<uint64_t>(percent);
  // The finest grain (the most parity blocks to spend on scattered sectors)
  // within the field's N + R <= 65536 symbols, and within a bound on the
  // work: making and using the parity costs the archive's size times R.
  const uint64_t most_data = GF16_SYMBOLS * 100 / (100 + p) - 1;
  // For 1 GiB this gives 2^37 / 2^30 = 128 parity blocks; for 1 TiB the quotient is 0 and the
  // floor of 64 holds. The inner max avoids dividing by 0.
  const uint64_t most_parity = std::max(PARITY_FLOOR, WORK_BOUND / std::max<uint64_t>(size, 1));
  // The largest of three lower limits wins. For 1 GiB at 10%, the data needs 18023 bytes a block
  // and the parity 838861, which rounds up to 839168: 1280 data blocks and 128 + 1 parity blocks.
  uint64_t b = std::max<uint64_t>({MIN_BLOCK, ceil_div(size, most_data), ceil_div(ceil_div(size * p, 100), most_parity)});
  // The cap is itself a multiple of MIN_BLOCK, so the block size stays one.
  b = std::min<uint64_t>(ceil_div(b, MIN_BLOCK) * MIN_BLOCK, MAX_BLOCK_WIDE);
  h.block_size = static_cast<uint32_t>(b);
  h.data_blocks = ceil_div(size, b);
  // When the data alone fills the field, room is 0, the parity count becomes 0 and
  // record_header_valid refuses the header.
  const uint64_t room = h.data_blocks < GF16_SYMBOLS ? std::min(GF16_SYMBOLS - h.data_blocks, GF16_SYMBOLS / 2) : 0;
  // One block more than the percentage: a run of damage as long as the
  // parity, wherever it starts, touches one block more than it fills.
  h.parity_blocks = static_cast<uint32_t>(std::min(room, ceil_div(size * p, 100 * b) + 1));
  return h;
}

// The payload must be final before this call. Clearing the head first zeroes the reserved bytes,
// and the checksum comes last because it covers the fields above it.
void packet_head(uint8_t* head, uint8_t type, uint64_t set_id, uint64_t number, const uint8_t* payload,
                 uint32_t length) {
  std::memset(head, 0, PACKET_HEAD);
  std::memcpy(head, RECORD_PACKET_MAGIC, 4);
  head[4] = type;
  put64(head + 8, set_id);
  put64(head + 16, number);
  put32(head + 24, length);
  checksum16(head, payload, length, head + 32);
}

// Reads the field without checking the packet.
uint64_t packet_set_id(const uint8_t* head) { return get64(head + 8); }

// The head is built for an empty payload, then the true length is put in before bytes 0..31 are
// hashed. Later updates thus give the same sum as checksum16 over the whole payload.
PacketSum::PacketSum(uint8_t type, uint64_t set_id, uint64_t number, uint32_t length) {
  packet_head(head_, type, set_id, number, nullptr, 0);
  put32(head_ + 24, length);
  sum_.update(head_, 32);
}

// Takes only 32 bytes of head_, because the checksum behind them is still that of the empty
// payload. The sum is finished here, so call it once.
void PacketSum::seal(uint8_t head[PACKET_HEAD]) {
  uint8_t d[32];
  sum_.final(d);
  std::memcpy(head, head_, 32);
  std::memcpy(head + 32, d, 16);
}

// The size test comes first, so nothing past the available bytes is read.
bool packet_valid(const uint8_t* bytes, uint64_t available, uint8_t type, uint64_t set_id, bool any_set,
                  uint64_t number, uint32_t length) {
  return available >= PACKET_HEAD + length &&
         packet_parts_valid(bytes, bytes + PACKET_HEAD, type, set_id, any_set, number, length);
}

// The cheap comparisons come before the hash. The stored length must equal the caller's, so a
// damaged length never decides how much is read.
bool packet_parts_valid(const uint8_t* head, const uint8_t* payload, uint8_t type, uint64_t set_id, bool any_set,
                        uint64_t number, uint32_t length) {
  if (std::memcmp(head, RECORD_PACKET_MAGIC, 4) != 0 || head[4] != type) return false;
  if (!any_set && get64(head + 8) != set_id) return false;
  if (get64(head + 16) != number || get32(head + 24) != length) return false;
  uint8_t sum[16];
  checksum16(head, payload, length, sum);
  return std::memcmp(sum, head + 32, 16) == 0;
}

// Offsets must match decode_header. The time at byte 66 is unaligned, which bytewise writing
// allows.
void encode_header(const RecordHeader& h, uint8_t out[HEADER_PAYLOAD]) {
  std::memset(out, 0, HEADER_PAYLOAD);
  put64(out, h.archive_size);
  std::memcpy(out + 8, h.identity.data(), 32);
  put32(out + 40, h.block_size);
  put32(out + 44, h.groups);
  put64(out + 48, h.data_blocks);
  put32(out + 56, h.parity_blocks);
  put32(out + 60, h.map_entries);
  out[64] = h.percent;
  out[65] = h.version;
  put64(out + 66, static_cast<uint64_t>(h.archive_mtime_ns));
}

std::optional<RecordHeader> decode_header(const uint8_t* p) {
  RecordHeader h;
  h.version = p[65];
  h.archive_size = get64(p);
  std::memcpy(h.identity.data(), p + 8, 32);
  h.block_size = get32(p + 40);
  h.groups = get32(p + 44);
  h.data_blocks = get64(p + 48);
  h.parity_blocks = get32(p + 56);
  h.map_entries = get32(p + 60);
  h.percent = p[64];
  h.archive_mtime_ns = static_cast<int64_t>(get64(p + 66));
  // These numbers come from a file, so no caller gets them unchecked.
  if (!record_header_valid(h)) return std::nullopt;
  return h;
}

// Little-endian order puts the top byte last, so copying 7 bytes drops only that one; both values
// must be below 2^56. stored_size is not written.
void encode_map_row(const MapRow& row, uint8_t* out) {
  std::memset(out, 0, MAP_ROW);
  uint8_t wide[8];
  put64(wide, row.blob_offset);
  std::memcpy(out, wide, 7);
  put64(wide, row.payload_size);
  std::memcpy(out + 7, wide, 7);
  out[14] = static_cast<uint8_t>(row.code_id);
  out[15] = static_cast<uint8_t>(row.code_id >> 8);
}

MapRow decode_map_row(const uint8_t* in) {
  MapRow r;
  // The eighth byte stays 0 through both 7-byte copies, so get64 sees no stray high byte.
  uint8_t wide[8] = {};
  std::memcpy(wide, in, 7);
  r.blob_offset = get64(wide);
  std::memcpy(wide, in + 7, 7);
  r.payload_size = get64(wide);
  r.code_id = static_cast<uint16_t>(in[14] | in[15] << 8);
  const BchCode* code = bch_code_by_id(r.code_id);
  // An unknown code id leaves the stored size 0.
  r.stored_size = code ? bch_protected_size(r.payload_size, *code) : 0;
  return r;
}

// The caller passes the last block already padded with zeros, at full block size.
BlockHash block_hash(const uint8_t* block, uint64_t size) {
  uint8_t d[32];
  sha256(block, static_cast<size_t>(size), d);
  BlockHash h;
  std::memcpy(h.data(), d, BLOCK_HASH);
  return h;
}

// The hashes are joined in block order after the size, so three blocks give 8 + 3 * 8 = 32 bytes
// to hash.
std::array<uint8_t, 32> record_identity(uint64_t archive_size, const std::vector<BlockHash>& hashes) {
  std::vector<uint8_t> all(8 + hashes.size() * BLOCK_HASH);
  put64(all.data(), archive_size);
  for (size_t i = 0; i < hashes.size(); ++i) std::memcpy(all.data() + 8 + i * BLOCK_HASH, hashes[i].data(), BLOCK_HASH);
  std::array<uint8_t, 32> id;
  sha256(all.data(), all.size(), id.data());
  return id;
}

// For an archive of one block, both hashes are the same.
uint64_t record_set_id(uint64_t archive_size, const BlockHash& first, const BlockHash& last) {
  uint8_t all[8 + 2 * BLOCK_HASH];
  put64(all, archive_size);
  std::memcpy(all + 8, first.data(), BLOCK_HASH);
  std::memcpy(all + 8 + BLOCK_HASH, last.data(), BLOCK_HASH);
  uint8_t d[32];
  sha256(all, sizeof all, d);
  return get64(d);
}

}  // namespace ozarn
