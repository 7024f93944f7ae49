// Protected blobs and batches: the worked examples, the layout of every
// codeword against the reference register, and the per-job failure rules.
#include "bch/encode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bch/catalogue.h"
#include "bch/gpu.h"
#include "support/bch_reference.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The pointer is dereferenced unchecked, so every id used here has to be a catalogue id.
const BchCode& code(uint32_t id) { return *bch_code_by_id(id); }

// Allocates exactly bch_protected_size bytes and expects the encoder to report the same count. The
// 0xcc fill makes a byte the encoder skipped show up in the caller's comparison, where zeroed
// memory could pass for zero parity.
Bytes encode(const Bytes& src, const BchCode& c) {
  Bytes dst(bch_protected_size(src.size(), c), 0xcc);
  EXPECT_EQ(bch_encode_blob(src.data(), src.size(), c, dst.data()), dst.size());
  return dst;
}

// Each input fits in one codeword, so the single-codeword call and the blob call must give
// identical bytes: the data unchanged, then the parity.
TEST(BchEncode, WorkedExamples) {
  struct Case {
    uint32_t id;
    Bytes data, codeword;
  };
  const Case cases[] = {
      {1, {0x61, 0x62, 0x63}, {0x61, 0x62, 0x63, 0x46}},
      {2, {0x61, 0x62, 0x63}, {0x61, 0x62, 0x63, 0x5f, 0x24}},
      {17, {0x61, 0x62, 0x63}, {0x61, 0x62, 0x63, 0x82, 0xe0}},
      {1, {0x01}, {0x01, 0xde}},
      {11, {0x01}, {0x01, 0xd1, 0x9d, 0x94, 0x1c, 0x6a, 0x3a, 0xeb, 0xa1, 0x91, 0x83}},
  };
  for (const Case& k : cases) {
    Bytes out(k.codeword.size(), 0xcc);
    ASSERT_EQ(bch_encode_codeword(k.data.data(), k.data.size(), code(k.id), out.data()), 0);
    EXPECT_EQ(out, k.codeword) << "id " << k.id;
    EXPECT_EQ(encode(k.data, code(k.id)), k.codeword) << "id " << k.id;
  }
  // Code 1 takes 15 data bytes per codeword and adds one parity byte. Twenty bytes therefore
  // become 15 + 1 and 5 + 1, 22 in all, with parity 0xee after 0x0e and 0x18 at the end. The short
  // last slice is not padded.
  Bytes twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
  const Bytes expect = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                        0x0b, 0x0c, 0x0d, 0x0e, 0xee, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x18};
  EXPECT_EQ(encode(twenty, code(1)), expect);
}

// With length 0 a null source is valid, and the result is still p bytes long rather than empty.
// That keeps a return value of 0 from bch_encode_blob free to mean failure.
TEST(BchEncode, EmptyBlobIsOneCodewordOfZeroParity) {
  for (uint32_t id : {1u, 11u, 82u}) {
    const BchCode& c = code(id);
    const uint64_t p = bch_parity_bytes(c);
    Bytes dst(p, 0xcc);
    EXPECT_EQ(bch_encode_blob(nullptr, 0, c, dst.data()), p);
    EXPECT_EQ(dst, Bytes(p, 0)) << id;
    Bytes cw(p, 0xcc);
    EXPECT_EQ(bch_encode_codeword(nullptr, 0, c, cw.data()), 0);
    EXPECT_EQ(cw, Bytes(p, 0)) << id;
  }
  EXPECT_EQ(bch_parity_bytes(code(82)), 88u);
}

// The blob call reports failure as 0 and the codeword call as -1. The buffer must still be all
// 0xcc afterwards, so the arguments have to be checked before the first byte is written.
TEST(BchEncode, MissingBuffersAndImpossibleSizesFail) {
  Bytes buf(64, 0xcc);
  const Bytes src = random_bytes(10, 4);
  EXPECT_EQ(bch_encode_blob(nullptr, 10, code(1), buf.data()), 0u);
  EXPECT_EQ(bch_encode_blob(src.data(), 10, code(1), nullptr), 0u);
  EXPECT_EQ(bch_encode_blob(src.data(), UINT64_MAX, code(1), buf.data()), 0u);  // size beyond 64 bits
  EXPECT_EQ(buf, Bytes(64, 0xcc));
  BchCode fake = code(1);
  // Only the generator offset differs from the real row. Both calls must refuse such a copy
  // instead of computing parity from some other generator.
  fake.generator_offset = 1000;
  EXPECT_EQ(bch_encode_codeword(src.data(), 10, fake, buf.data()), -1);
  EXPECT_EQ(bch_encode_blob(src.data(), 10, fake, buf.data()), 0u);
  EXPECT_EQ(buf, Bytes(64, 0xcc));
}

// Every codeword of a blob is its data slice followed by the reference
// parity of that slice, for lengths around the codeword boundaries.
TEST(BchEncode, BlobLayoutMatchesTheReference) {
  std::mt19937 rng(5);
  for (uint32_t id : {1u, 2u, 3u, 7u, 11u, 16u, 22u, 23u, 41u, 46u}) {
    const BchCode& c = code(id);
    const uint64_t k = bch_data_bytes(c), p = bch_parity_bytes(c);
    // The lengths fall just below, on and just above one full slice, then on and past two. The
    // random one can be 0, which the next line skips because an empty blob has its own codeword
    // rule.
    for (uint64_t L : {uint64_t{1}, k - 1, k, k + 1, 2 * k, 2 * k + 3, uint64_t{rng() % (3 * k)}}) {
      if (L == 0) continue;
      const Bytes src = random_bytes(L, rng());
      const Bytes blob = encode(src, c);
      // The division rounds up to count codewords. With k = 15, p = 1 and L = 33 that is 47 / 15 =
      // 3 codewords and 36 bytes.
      ASSERT_EQ(blob.size(), L + p * ((L + k - 1) / k));
      uint64_t pos = 0, at = 0;
      // pos walks the source and at walks the blob. Each codeword moves at by p bytes more than
      // pos, so the two drift apart by the parity written so far.
      while (pos < L) {
        const uint64_t n = std::min(k, L - pos);
        EXPECT_EQ(Bytes(blob.begin() + at, blob.begin() + at + n), Bytes(src.begin() + pos, src.begin() + pos + n));
        EXPECT_EQ(Bytes(blob.begin() + at + n, blob.begin() + at + n + p), ref_parity(c, src.data() + pos, n))
            << "id " << id << " L " << L << " at " << pos;
        pos += n;
        at += n + p;
      }
      // Ending exactly at the blob size shows that nothing follows the last parity.
      EXPECT_EQ(at, blob.size());
    }
  }
  // All-zero data has all-zero parity, also over several codewords of the default code.
  const BchCode& c80 = code(80);
  const Bytes zeros(bch_data_bytes(c80) + 1000, 0);
  EXPECT_EQ(encode(zeros, c80), Bytes(bch_protected_size(zeros.size(), c80), 0));
}

// Good and bad jobs are mixed in one call, so a failure must neither stop the jobs after it nor
// disturb the output of the others.
TEST(BchEncode, BatchJobsFailAlone) {
  const Bytes a = random_bytes(100, 1), b = random_bytes(5000, 2), c = random_bytes(40, 3);
  const BchCode& c11 = code(11);
  const BchCode& c80 = code(80);
  Bytes da(bch_protected_size(a.size(), c11)), db(bch_protected_size(b.size(), c80) - 1),
      dc(bch_protected_size(c.size(), c80)), dz(bch_parity_bytes(c11), 0xcc), dn(64), dd(64);
  BchEncodeJob jobs[6];
  jobs[0] = {a.data(), a.size(), 0, &c11, da.data(), da.size(), 0, 0, 0};
  jobs[1] = {b.data(), b.size(), 0, &c80, db.data(), db.size(), 0, 0, 0};  // one byte short
  jobs[2] = {c.data(), c.size(), 0, &c80, dc.data(), dc.size(), 0, 0, 0};
  jobs[3] = {nullptr, 0, 0, &c11, dz.data(), dz.size(), 0, 0, 0};       // empty, no source
  jobs[4] = {nullptr, 10, 0, &c11, dn.data(), dn.size(), 0, 0, 0};      // data missing
  jobs[5] = {a.data(), 10, 0, nullptr, dd.data(), dd.size(), 0, 0, 0};  // no code
  // Stale values go into the result fields first, so the checks below prove that the batch sets
  // them for failed jobs too.
  for (auto& j : jobs) {
    j.out_len = 77;
    j.status = 5;
    j.corrected = 9;
  }
  // Three of the six jobs fail and the result is still 1: it says that some job failed, not how
  // many. The status of each job tells which.
  EXPECT_EQ(bch_encode_batch(jobs, 6), 1);
  const int status[] = {0, -1, 0, 0, -1, -1};
  const uint64_t out_len[] = {da.size(), 0, dc.size(), dz.size(), 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(jobs[i].status, status[i]) << i;
    EXPECT_EQ(jobs[i].out_len, out_len[i]) << i;
    EXPECT_EQ(jobs[i].corrected, 0) << i;
  }
  EXPECT_EQ(da, encode(a, c11));
  EXPECT_EQ(dc, encode(c, c80));
  // dz started as 0xcc, so these zeros were really written for the empty job.
  EXPECT_EQ(dz, Bytes(dz.size(), 0));

  // A stated capacity of 1000 does not make up for a null destination.
  BchEncodeJob dst_missing = {a.data(), a.size(), 0, &c11, nullptr, 1000, 0, 0, 0};
  EXPECT_EQ(bch_encode_batch(&dst_missing, 1), 1);
  EXPECT_EQ(dst_missing.status, -1);
  // The capacity is the maximum as well, so comparing it with the length alone cannot reject the
  // job. Data plus parity exceeds 64 bits, and a wrapped, small sum would pass the capacity check.
  BchEncodeJob huge = {a.data(), UINT64_MAX, 0, &c11, da.data(), UINT64_MAX, 0, 0, 0};  // size does not fit
  EXPECT_EQ(bch_encode_batch(&huge, 1), 1);
  EXPECT_EQ(huge.status, -1);

  // An empty batch succeeds. A null array or a negative count gives -1, which is kept apart from
  // the 1 that means a job failed.
  EXPECT_EQ(bch_encode_batch(jobs, 0), 0);
  EXPECT_EQ(bch_encode_batch(nullptr, 1), -1);
  EXPECT_EQ(bch_encode_batch(jobs, -1), -1);
  // Jobs 2 and 3 are both valid, so a batch of just these two returns 0.
  EXPECT_EQ(bch_encode_batch(&jobs[2], 2), 0);
}

// The cases sit on both sides of each step, t = 15 and 16, then 31 and 32. The blob threshold
// halves at each step, from 16 MiB to 8 and then 4, and the batch threshold is half the blob one.
TEST(BchEncode, OfferThresholds) {
  struct Case {
    int t;
    uint64_t blob, batch;
  };
  const Case cases[] = {{1, 16777216, 8388608}, {8, 16777216, 8388608}, {15, 16777216, 8388608},
                        {16, 8388608, 4194304}, {31, 8388608, 4194304}, {32, 4194304, 2097152}};
  for (const Case& k : cases) {
    EXPECT_EQ(bch_gpu_blob_threshold(k.t), k.blob) << k.t;
    EXPECT_EQ(bch_gpu_batch_threshold(k.t), k.batch) << k.t;
  }
}

// Without a backend the gpu mode offers every blob and batch, the hooks
// decline, and the CPU path gives the same bytes as the cpu mode.
TEST(BchEncode, GpuModeGivesTheSameBytesAsCpuMode) {
  // The mode is state that outlasts this test, so it is put back after the loop for the tests that
  // follow.
  const int saved = gpu_get_mode();
  const Bytes src = random_bytes(3 * bch_data_bytes(code(46)) + 11, 8);
  Bytes by_mode[2];
  Bytes batch_by_mode[2];
  const int modes[] = {GPU_MODE_CPU, GPU_MODE_GPU};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(gpu_set_mode(modes[i]), 0);
    by_mode[i] = encode(src, code(46));
    // The batch uses code 82 while the blob uses code 46, so the two modes are compared on two
    // codes as well as on two entry points.
    batch_by_mode[i].assign(bch_protected_size(src.size(), code(82)), 0);
    BchEncodeJob job = {src.data(), src.size(), 0, &code(82), batch_by_mode[i].data(), batch_by_mode[i].size(),
                        0,          0,          0};
    EXPECT_EQ(bch_encode_batch(&job, 1), 0);
    EXPECT_EQ(job.out_len, batch_by_mode[i].size());
  }
  gpu_set_mode(saved);
  EXPECT_EQ(by_mode[0], by_mode[1]);
  EXPECT_EQ(batch_by_mode[0], batch_by_mode[1]);
}

}  // namespace
