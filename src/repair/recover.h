// Recovery of one file entry through escalating levels, stopping at the
// first payload that passes the entry's CRC-16 and, unpacked, its SHA-256:
//   outer Reed–Solomon layer (legacy entries) ->
//   L0 standard decoding of every BCH codeword ->
//   L1 list-decoder and Chase-1 candidates, one codeword replaced per trial ->
//   L2 Chase-2 candidates ->
//   L3 pairs of candidates of two failed codewords.
// A time budget per entry and the level cap bound the search.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/stream.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

inline constexpr int REPAIR_MAX_LEVEL = 3;
inline constexpr double REPAIR_DEFAULT_BUDGET = 120.0;
inline constexpr int REPAIR_LIST_DECODER_FILL = 32;  // list-decoder blocks kept per codeword at L1

struct RepairStats {
  int32_t level = -1;          // level that recovered the entry
  int32_t rs_corrected = 0;    // Reed–Solomon symbols corrected
  int32_t bch_corrected = -1;  // bit errors corrected
  int32_t candidates = 0;      // candidate payloads checked against the CRC-16
  int32_t crc_rejects = 0;
  int32_t sha_rejects = 0;     // passed the CRC-16, failed unpacking or the SHA-256
  int32_t trials[4] = {};
  int32_t split[4] = {};
  int32_t codewords[4] = {};
  double level_seconds[4] = {};
  double total_seconds = 0;
  int32_t blocks = 0;          // codewords of the BCH-protected payload
  int32_t failed_blocks = 0;   // codewords that failed standard decoding
  int32_t partial = 0;         // the budget cut the search short
  int32_t gpu_used = 0;        // the L1 scan ran on the GPU
  char stage[24] = "sha";      // "ok" or the stage that failed
};

// Stage texts.
inline constexpr char STAGE_OK[] = "ok";
inline constexpr char STAGE_LEN[] = "len";
inline constexpr char STAGE_RS[] = "rs";
inline constexpr char STAGE_CRC[] = "crc";
inline constexpr char STAGE_SHA[] = "sha";
inline constexpr char STAGE_NOCAND[] = "nocand";
inline constexpr char STAGE_BUDGET[] = "budget";

// What the engine needs of an entry besides its blob: the fields its
// decoding needs (blob_size is not used) and the
// Reed–Solomon level of a legacy entry.
struct RecoverEntry : EntryBlobInfo {
  int rs_level = 0;
};

// Where the file's bytes go.  The sink is restarted before each payload
// that is unpacked into it; what it holds counts only after a recovery.
// A write that fails does not change the search: the entry is still
// recovered (or not) as it would be, with write_failed and write_errno set.
struct RecoverOutput {
  ByteSink* sink = nullptr;
  uint64_t size = 0;          // bytes of the recovered file
  bool write_failed = false;
  int write_errno = 0;
  bool read_failed = false;   // the blob could not be read (the engine then fails)
};

// The engine over a blob that stays where it is: blob is read in pieces
// through read_at, from several threads at once.  Memory: a few codewords
// per worker, the failed codewords' candidate lists, and the decoder of one
// payload per verifying worker; no copy of the blob, payload or file.
int recover_entry_stream(ByteSource& blob, uint64_t blob_len, const RecoverEntry& entry, int max_level,
                         double time_budget, RecoverOutput& out, RepairStats* stats);

// 0 with the file's bytes in *out_data, or -1; stats is filled in every
// case.  size_limit bounds the unpacked size (the entry's original size).
int recover_entry(const uint8_t* blob, uint64_t blob_len, int level, bool has_bch, uint16_t code_id, int rs_level,
                  const uint8_t* digest, uint64_t payload_len, uint16_t crc, int max_level, double time_budget,
                  std::vector<uint8_t>* out_data, RepairStats* stats, uint64_t size_limit = NO_SIZE_LIMIT);

}  // namespace ozarn
