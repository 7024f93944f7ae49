// The candidates of an entry whose standard decoding failed, the same for a
// blob held in memory and one streamed from the archive: the baseline is
// the payload with every codeword decoded (its received data where one does
// not decode), and each candidate replaces one codeword's data by one of
// the codewords within reach of what was received.  They are taken from
// the codewords that do not decode, or from every codeword in turn when all
// decode and the checks failed; at most BCH_MAX_CANDIDATES, duplicates left
// out.  Each one's CRC-16 comes from the baseline's and a delta; those that
// match are read from the blob once more with their patch, and the first
// that unpacks to the digest wins.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/cursor.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

class EntryCandidates {
 public:
  // One codeword of the first reading, in order: its data counts into the
  // baseline's CRC-16, and its candidates are kept when it did not decode.
  void see(const CodewordCursor& r, bool decoded);
  // The baseline's CRC-16 after the first reading.
  uint16_t baseline_crc() const { return base_crc_; }
  // After the first reading: standard_ok when every codeword decoded (the
  // checks failed).  Tries the candidates from reader (rewound as needed)
  // into data, with the messages of a failed decoding.
  StreamDecodeStatus decide(CodewordCursor& reader, const EntryBlobInfo& info, bool standard_ok, ByteSink& data,
                            uint64_t* data_size);

 private:
  // The baseline with codeword `index`'s data replaced; its CRC-16 is the
  // baseline's ^ delta.
  struct Patch {
    uint64_t index = 0;
    std::vector<uint8_t> data;
    uint16_t delta = 0;
    bool is_baseline = false;
  };
  // The candidates of the current codeword; false when storage fails.
  bool add(const CodewordCursor& r);
  bool full() const;

  std::vector<Patch> patches_;
  std::vector<uint8_t> found_;
  uint16_t base_crc_ = 0xFFFF;
  bool storage_failed_ = false;
};

}  // namespace ozarn
