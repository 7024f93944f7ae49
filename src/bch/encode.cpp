// Protected blobs: ceil(L / k) codewords back to back, each its data bytes
// (k, the last one 1..k) followed by the parity register of those bytes; an
// empty blob is one codeword without data, p zero bytes.  Work above the
// offer thresholds (or all work in the gpu mode) is offered to the GPU hooks
// first; the CPU path below produces the same bytes.
#include "bch/encode.h"

#include <algorithm>
#include <cstring>

#include "bch/gf.h"
#include "bch/gpu.h"

namespace ozarn {

namespace {

constexpr uint64_t MIB = 1024 * 1024;

bool offer_to_gpu(uint64_t size, uint64_t threshold) {
  const int mode = gpu_get_mode();
  if (mode == GPU_MODE_CPU) return false;
  return (mode == GPU_MODE_GPU || size >= threshold) && gpu_ready() != 0;
}

// The CPU path of one blob into dst (which holds its protected size).
uint64_t encode_blob_cpu(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst) {
  const BchEncoder* enc = bch_encoder_for(code);
  if (!enc) return 0;
  const uint64_t k = bch_data_bytes(code);
  const uint64_t p = bch_parity_bytes(code);
  if (L == 0) {
    std::memset(dst, 0, p);
    return p;
  }
  uint64_t pos = 0, out = 0;
  while (pos < L) {
    const uint64_t c = std::min(k, L - pos);
    bch_encode_into(src + pos, c, *enc, dst + out);
    pos += c;
    out += c + p;
  }
  return out;
}

}  // namespace

uint64_t bch_gpu_blob_threshold(int t) { return t >= 32 ? 4 * MIB : t >= 16 ? 8 * MIB : 16 * MIB; }

uint64_t bch_gpu_batch_threshold(int t) { return bch_gpu_blob_threshold(t) / 2; }

int bch_encode_codeword(const uint8_t* data, uint64_t len, const BchCode& code, uint8_t* out) {
  const BchEncoder* enc = bch_encoder_for(code);
  if (!enc) return -1;
  bch_encode_into(data, len, *enc, out);
  return 0;
}

uint64_t bch_encode_blob(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst) {
  if (!dst || (L > 0 && !src) || bch_protected_size(L, code) == 0) return 0;
  if (L > 0 && offer_to_gpu(L, bch_gpu_blob_threshold(code.t))) {
    const uint64_t written = gpu_encode_blob(src, L, code, dst);
    if (written != 0) return written;
  }
  return encode_blob_cpu(src, L, code, dst);
}

int bch_encode_batch(BchEncodeJob* jobs, int count) {
  if (!jobs || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  int max_t = 0;
  for (int i = 0; i < count; ++i) {
    BchEncodeJob& j = jobs[i];
    j.out_len = 0;
    j.status = 0;
    j.corrected = 0;
    total = j.len > UINT64_MAX - total ? UINT64_MAX : total + j.len;
    if (j.code) max_t = std::max<int>(max_t, j.code->t);
  }
  if (offer_to_gpu(total, bch_gpu_batch_threshold(max_t))) {
    const int r = gpu_encode_batch(jobs, count);
    if (r == 0 || r == 1) return r;
    for (int i = 0; i < count; ++i) {
      jobs[i].status = 0;
      jobs[i].out_len = 0;
    }
  }
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    BchEncodeJob& j = jobs[i];
    const uint64_t need = j.code ? bch_protected_size(j.len, *j.code) : 0;
    uint64_t written = 0;
    if (need != 0 && (j.src || j.len == 0) && j.dst && j.capacity >= need)
      written = encode_blob_cpu(j.src, j.len, *j.code, j.dst);
    if (written == 0) {
      j.status = -1;
      failed = true;
    } else {
      j.out_len = written;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace ozarn
