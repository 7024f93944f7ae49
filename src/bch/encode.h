// BCH encoding of protected blobs, singly and in batches.
#pragma once

#include <cstdint>

#include "bch/catalogue.h"

namespace ozarn {

struct BchEncodeJob {
  const uint8_t* src = nullptr;  // blob to protect (may be null when len is 0)
  uint64_t len = 0;              // blob length L
  uint64_t data_len = 0;         // decode-back length when the record serves a decoding batch
  const BchCode* code = nullptr;
  uint8_t* dst = nullptr;        // caller's output buffer
  uint64_t capacity = 0;         // size of dst
  uint64_t out_len = 0;          // written: bytes produced
  int32_t corrected = 0;
  int32_t status = 0;            // 0 success, -1 failure
};

// len <= k: writes the len data bytes and their parity to out.  0 or -1.
int bch_encode_codeword(const uint8_t* data, uint64_t len, const BchCode& code, uint8_t* out);
// dst holds bch_protected_size(L); returns the bytes written, or 0 on failure.
uint64_t bch_encode_blob(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst);
// -1 no jobs / count < 0; 0 all done (or count 0); 1 some job failed.
int bch_encode_batch(BchEncodeJob* jobs, int count);

// Single-blob and batch GPU offer thresholds by t.
uint64_t bch_gpu_blob_threshold(int t);
uint64_t bch_gpu_batch_threshold(int t);

}  // namespace ozarn
