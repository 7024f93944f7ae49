// The recovery record file (ARCHIVE.ozrec): packets back to back, each with
// its own checksum, laid out as
//
//   [header][index A][map][header][parity packets][index B][header]
//
// Packet (48-byte head, then the payload; integers little-endian):
//   0  4  magic "OZRP"
//   4  1  type: 1 header, 2 index chunk, 3 map chunk, 4 parity block
//   5  3  reserved, 0
//   8  8  set id: binds the packets of one record together
//  16  8  number: chunk number, or parity block number
//  24  4  payload length
//  28  4  reserved, 0
//  32 16  first 16 bytes of SHA-256 over bytes 0..31 and the payload
//
// Header payload (80 bytes):
//   0  8  archive size          8 32  identity: SHA-256 of size and block hashes
//  40  4  block size           44  4  groups G
//  48  8  data blocks N        56  4  parity blocks R
//  60  4  map entries E        64  1  percentage asked for
//  65  1  record version       66  8  the archive file's modification time
//  74  6  reserved, 0                 when the record was made (ns since
//                                     1970, signed; 0: not known)
//
// Version 2 (written now): index packets of INDEX_CHUNK_WIDE hashes; one
// code over the whole archive, Reed-Solomon
// over GF(2^16) (see gf65536.h), N + R <= 65536, G = 1, no map (E = 0):
// the BCH pass finds the entries in the archive itself.  The block size is
// a multiple of 512.  Version 1 (read only) is described below.
//
// Index: the 8-byte block hashes (first 8 bytes of SHA-256 of the block, the
// last one zero-padded to the block size), INDEX_CHUNK per packet, in two
// copies.  Map (one copy: without it only the BCH pass is lost): one
// 16-byte row per BCH-protected entry (blob offset and payload size, 7
// bytes each; code id, 2), MAP_CHUNK per packet.
//
// Version 1: data block i belongs to group i mod G as its column i / G; parity block p
// to group p mod G as its row p / G.  Neighbouring blocks therefore sit in
// different groups, and a run of damage is spread over all of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "format/checksum.h"

namespace ozarn {

inline constexpr uint8_t RECORD_PACKET_MAGIC[4] = {'O', 'Z', 'R', 'P'};
inline constexpr uint8_t RECORD_VERSION_GROUPS = 1;  // GF(2^8) groups, read only
inline constexpr uint8_t RECORD_VERSION = 2;
inline constexpr uint64_t PACKET_HEAD = 48;
inline constexpr uint64_t HEADER_PAYLOAD = 80;
inline constexpr uint64_t HEADER_PACKET = PACKET_HEAD + HEADER_PAYLOAD;
inline constexpr uint64_t BLOCK_HASH = 8;
inline constexpr uint64_t MAP_ROW = 16;
inline constexpr uint64_t INDEX_CHUNK = 8192;       // hashes per index packet, version 1
inline constexpr uint64_t INDEX_CHUNK_WIDE = 256;   // version 2: a lost sector costs few hashes
inline constexpr uint64_t MAP_CHUNK = 2048;    // rows per map packet
inline constexpr uint32_t MIN_BLOCK = 512;
inline constexpr uint32_t MAX_BLOCK = 1u << 24;        // version 1
inline constexpr uint32_t MAX_BLOCK_WIDE = 1u << 26;   // version 2 (about 3.7 TiB at 10%)
// Version 1 records indexing more blocks are not read (their hashes alone
// would take more memory than any record the program made needs).
inline constexpr uint64_t MAX_BLOCKS_GROUPS = uint64_t{1} << 22;

enum PacketType : uint8_t { PACKET_HEADER = 1, PACKET_INDEX = 2, PACKET_MAP = 3, PACKET_PARITY = 4 };

using BlockHash = std::array<uint8_t, BLOCK_HASH>;

struct RecordHeader {
  uint64_t archive_size = 0;
  std::array<uint8_t, 32> identity{};
  uint32_t block_size = 0;
  uint32_t groups = 0;
  uint64_t data_blocks = 0;
  uint32_t parity_blocks = 0;
  uint32_t map_entries = 0;
  uint8_t percent = 0;
  uint8_t version = RECORD_VERSION;
  // What tells a rewritten archive file from a damaged one where the bytes
  // cannot (see restore.cpp); 0 when the record does not know it.
  int64_t archive_mtime_ns = 0;
};

struct MapRow {
  uint64_t blob_offset = 0;
  uint64_t stored_size = 0;  // not stored: follows from the payload size and the code
  uint64_t payload_size = 0;
  uint16_t code_id = 0;
};

// Where everything lies in a record described by a header.
struct RecordLayout {
  uint64_t index_bytes = 0, map_bytes = 0, parity_packet = 0;
  uint64_t index_a = 0, map = 0, parity = 0, index_b = 0;
  uint64_t header_offsets[3] = {};
  uint64_t total = 0;
};

// Hashes per index packet of a record of this header's version.
inline uint64_t index_chunk(const RecordHeader& h) { return h.version == 1 ? INDEX_CHUNK : INDEX_CHUNK_WIDE; }

// A header's numbers are consistent (sizes, counts, group limits) and the
// whole record stays below 2^62 bytes.  Layout only of a checked header.
bool record_header_valid(const RecordHeader& h);
RecordLayout record_layout(const RecordHeader& h);

// Rows and columns of group g (k data columns, r parity rows).
uint64_t group_columns(const RecordHeader& h, uint64_t g);
uint64_t group_rows(const RecordHeader& h, uint64_t g);
// The widest group: the Cauchy matrix of every group is built for this many columns.
uint64_t max_columns(const RecordHeader& h);

// The block size and parity count of a record of an archive of `size`
// bytes whose parity is at least percent % of it.
RecordHeader plan_record(uint64_t size, int percent);

// Packet images.
void packet_head(uint8_t* head, uint8_t type, uint64_t set_id, uint64_t number, const uint8_t* payload,
                 uint32_t length);
// The payload of a packet read at `bytes` (length at least PACKET_HEAD+length)
// when magic, type, set id (unless any_set), number, length and checksum all fit.
bool packet_valid(const uint8_t* bytes, uint64_t available, uint8_t type, uint64_t set_id, bool any_set,
                  uint64_t number, uint32_t length);
// The head of a packet whose payload comes in pieces, in order.
class PacketSum {
 public:
  PacketSum(uint8_t type, uint64_t set_id, uint64_t number, uint32_t length);
  void update(const uint8_t* payload, size_t n) { sum_.update(payload, n); }
  // Once the whole payload has come: the packet's head.
  void seal(uint8_t head[PACKET_HEAD]);

 private:
  uint8_t head_[PACKET_HEAD];
  Sha256 sum_;
};

// The same of a head and its payload read apart.
bool packet_parts_valid(const uint8_t* head, const uint8_t* payload, uint8_t type, uint64_t set_id, bool any_set,
                        uint64_t number, uint32_t length);
uint64_t packet_set_id(const uint8_t* head);

void encode_header(const RecordHeader& h, uint8_t out[HEADER_PAYLOAD]);
std::optional<RecordHeader> decode_header(const uint8_t* payload);
void encode_map_row(const MapRow& row, uint8_t* out);
MapRow decode_map_row(const uint8_t* in);

BlockHash block_hash(const uint8_t* block, uint64_t size);
// SHA-256 over the archive size and the block hashes.
std::array<uint8_t, 32> record_identity(uint64_t archive_size, const std::vector<BlockHash>& hashes);
// Set id of a record: from the archive size and the hashes of its first
// and last block, known before the whole archive has been read.
uint64_t record_set_id(uint64_t archive_size, const BlockHash& first, const BlockHash& last);

}  // namespace ozarn
