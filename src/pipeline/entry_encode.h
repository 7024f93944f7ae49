// Entry encoding: a file's bytes -> digest, payload (lzip member or the
// bytes themselves), level used, BCH code, CRC-16 of the payload.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bch/catalogue.h"
#include "blob/member_writer.h"
#include "blob/split.h"
#include "blob/stream.h"

namespace ozarn {

struct EncodeOptions {
  int t = 8;                        // 0, 1, 2, 4, 8, 16 or 32
  const BchCode* pinned = nullptr;  // poly=NN, overrides t (also t = 0)
};

struct EntryPayload {
  std::vector<uint8_t> payload;
  int level_used = 0;
  const BchCode* code = nullptr;
  uint16_t crc16 = 0;
  std::array<uint8_t, 32> digest{};
};

// 0, or -1 when compression fails or no code exists for a t other than 0.
// Depends on nothing but its arguments.
int encode_entry_payload(const uint8_t* data, uint64_t size, int level, const EncodeOptions& options,
                         EntryPayload& out);
// The same, taking ownership of the data: when the data is stored it becomes
// the payload without a copy.
int encode_entry_payload(std::vector<uint8_t>&& data, int level, const EncodeOptions& options, EntryPayload& out);
// The protected blob of a payload (bch_protected_size bytes at dst), ranges
// of codewords encoded on the workers; the bytes written, 0 on failure.
uint64_t protect_payload(const uint8_t* payload, uint64_t size, const BchCode& code, uint8_t* dst);

// The streaming form of encode_entry_payload: the file's bytes come from
// data in pieces and the blob (payload with its parity, codeword by
// codeword, or the bare payload without a code) goes to blob as it is
// made, in the bytes and with the decisions of the whole-buffer form:
// compressed when the member is shorter than the data, the code chosen
// from the payload's size.  Memory stays bounded whatever the size: a
// payload is held only until it is longer than the largest codeword of its
// t (from then on that code is the only possible choice), then one
// codeword at a time.
//
// Compression is given up as soon as the member reaches expected_size (the
// file's size when it was looked at) or the bytes read so far, whichever is
// more.  The blob is then restarted and the data read a second time and
// stored; that reading must give the same bytes as the first one, else
// the entry fails with changed.
struct StreamedEntry {
  std::array<uint8_t, 32> digest{};
  int level_used = 0;
  const BchCode* code = nullptr;
  uint16_t crc16 = 0;
  uint64_t data_size = 0;     // bytes of the file as read
  uint64_t payload_size = 0;
  uint64_t stored_size = 0;   // bytes written to the blob sink
};
enum class StreamEncodeStatus : int { ok, read_failed, encode_failed, write_failed, changed };
StreamEncodeStatus encode_entry_stream(ByteSource& data, uint64_t expected_size, int level,
                                       const EncodeOptions& options, ByteSink& blob, StreamedEntry& out);

}  // namespace ozarn
