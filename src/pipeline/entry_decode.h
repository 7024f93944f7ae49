// Entry decoding: blob -> BCH decode -> CRC-16 -> (up to 16 candidates) ->
// lzip decompression or copy -> SHA-256.  A decoding counts only when both
// the CRC-16 and the SHA-256 match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/container.h"
#include "blob/lz_unpack.h"
#include "blob/stream.h"

namespace ozarn {

// 0 with data and the corrected-bit count, or -1.
int decode_entry_blob(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id,
                      const uint8_t* digest, uint64_t payload_size, uint16_t expected_crc, std::vector<uint8_t>& data,
                      int* corrected, uint64_t size_limit = NO_SIZE_LIMIT);
void report_crc16_mismatch(uint16_t stored, uint16_t computed);

// The streaming form of decode_entry_blob: the blob comes from blob in
// pieces (rewound when it has to be read again), the data goes to data as
// it is decoded, with the same checks, candidates, order, limits and
// messages.  The data sink is restarted before each further decoding is
// tried; what it holds counts only when ok is returned.  Memory: a few
// codewords, and the candidate patches (at most 16 codewords' data).
struct EntryBlobInfo {
  int level = 0;
  bool has_bch = false;
  uint16_t code_id = 0;
  const uint8_t* digest = nullptr;  // 32 bytes
  uint64_t payload_size = 0;
  uint64_t blob_size = 0;  // the stored size: bytes the blob source holds
  uint16_t crc16 = 0;
  uint64_t size_limit = NO_SIZE_LIMIT;
};
// The fields of an entry's header that its decoding needs; the size limit
// is the entry's original size.
EntryBlobInfo blob_info_of(const EntryRecord& rec);

enum class StreamDecodeStatus : int { ok, corrupt, read_failed, write_failed };
// data_size: the bytes given to data by the accepted decoding.
StreamDecodeStatus decode_entry_stream(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                       uint64_t* data_size);
// The standard decoding alone, silently: ok as decode_entry_stream gives it
// when every codeword decodes and both checks pass; otherwise corrupt, with
// no candidates tried and nothing reported, for a caller that searches on
// its own.
StreamDecodeStatus decode_entry_standard(ByteSource& blob, const EntryBlobInfo& info, ByteSink& data, int* corrected,
                                         uint64_t* data_size);

// A large payload decoded in pieces on the workers for a sink that takes
// its bytes in order only holds the data of the pieces that wait for their
// turn in pieces of piece_size bytes, at most memory_pieces of them in
// memory and the rest in a temporary file (in memory after all when no file
// can be had).  Set for the process; tests make it small to reach the file.
struct HeldBudget {
  size_t piece_size = 0;
  size_t memory_pieces = 0;
};
HeldBudget held_budget();
void set_held_budget(HeldBudget b);

}  // namespace ozarn
