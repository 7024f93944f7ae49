// Reed–Solomon decoding of legacy blobs.  Raw inputs give rs_decode_block
// and rs_decode_blob arbitrary lengths and parity counts; structured inputs
// encode a payload with the independent reference encoder of the tests,
// damage some bytes and require that every blob whose blocks stay within
// p/2 wrong bytes decodes back exactly, with the right count.  The source
// that decodes as it is read must agree with the whole-blob decoder on the
// verdict, the count and every byte, read in order and out of order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "blob/stream.h"
#include "fuzz_support.h"
#include "repair/rs.h"
#include "repair/rs_stream.h"
#include "support/rs_encoder.h"

using namespace ozarn;

namespace {

// How the streamed source is read, taken before the blob's bytes.
struct Reading {
  size_t outer_piece, piece, read_at_len;
  uint64_t read_at;
  explicit Reading(FuzzedDataProvider& in)
      : outer_piece(in.ConsumeIntegralInRange<size_t>(1, 600)),
        piece(in.ConsumeIntegralInRange<size_t>(1, 700)),
        read_at_len(in.ConsumeIntegralInRange<size_t>(0, 700)),
        read_at(in.ConsumeIntegral<uint64_t>()) {}
};

// blob_rc, corrected and inner: rs_decode_blob's results for the blob.
void streamed(const Reading& how, const std::vector<uint8_t>& blob, uint64_t L, int p, int blob_rc, int corrected,
              const std::vector<uint8_t>& inner) {
  if (p < 8 || p > RS_MAX_PARITY || (p & 1) || L == 0 || rs_protected_size(L, p) != blob.size()) return;
  MemorySource outer(blob.data(), blob.size(), how.outer_piece);
  RsDecodedSource src(outer, L, p);
  int32_t count = -1;
  const int rc = src.scan(&count);
  FUZZ_CHECK((rc == 0) == (blob_rc == 0));
  if (rc != 0) return;
  FUZZ_CHECK(count == corrected);
  std::vector<uint8_t> got;
  uint8_t buf[700];
  for (int64_t n; (n = src.read(buf, how.piece)) > 0;)
    got.insert(got.end(), buf, buf + n);
  FUZZ_CHECK(got.size() == L && std::memcmp(got.data(), inner.data(), L) == 0);
  const uint64_t at = how.read_at % (L + 1);
  const size_t n = how.read_at_len;
  const int64_t r = src.read_at(at, buf, n);
  FUZZ_CHECK(r == static_cast<int64_t>(std::min<uint64_t>(n, L - at)));
  FUZZ_CHECK(r == 0 || std::memcmp(buf, inner.data() + at, static_cast<size_t>(r)) == 0);
}

void raw(FuzzedDataProvider& in) {
  const int p = in.ConsumeIntegralInRange<int>(0, 40);
  const uint64_t block_len = in.ConsumeIntegralInRange<uint64_t>(0, 300);
  const uint64_t blob_L = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 4096);
  const Reading how(in);
  std::vector<uint8_t> blob = in.ConsumeRemainingBytes<uint8_t>();

  int corrected = -1;
  std::vector<uint8_t> out(std::max<uint64_t>(block_len, 1));
  if (rs_decode_block(blob.data(), blob.size(), block_len, p, out.data(), &corrected) == 0) {
    FUZZ_CHECK(blob.size() == block_len + static_cast<uint64_t>(p) && block_len + p <= RS_SYMBOLS);
    FUZZ_CHECK(corrected >= 0 && corrected <= p / 2);
  }

  // An inner length above the blob length can never be valid; the output
  // buffer is then only as large as the blob, so a decoder that wrote before
  // checking would be caught.
  std::vector<uint8_t> inner(std::max<uint64_t>(std::min<uint64_t>(blob_L, blob.size()), 1));
  corrected = -1;
  const int blob_rc = rs_decode_blob(blob.data(), blob.size(), blob_L, p, inner.data(), &corrected);
  if (blob_rc == 0) {
    FUZZ_CHECK(blob_L <= blob.size());
    FUZZ_CHECK(rs_protected_size(blob_L, p) == blob.size() || (p == 0 && blob_L == blob.size()));
    FUZZ_CHECK(corrected >= 0);
    if (p == 0 && !blob.empty()) FUZZ_CHECK(std::memcmp(inner.data(), blob.data(), blob.size()) == 0);
  }
  if (blob_L <= blob.size()) streamed(how, blob, blob_L, p, blob_rc, corrected, inner);
}

void structured(FuzzedDataProvider& in) {
  const int p = 8 * in.ConsumeIntegralInRange<int>(1, RS_MAX_LEVEL);
  const size_t k = static_cast<size_t>(RS_SYMBOLS - p);
  const int errors = in.ConsumeIntegralInRange<int>(0, 48);
  std::vector<std::pair<uint32_t, uint8_t>> damage;
  for (int i = 0; i < errors; ++i) {
    uint32_t at = in.ConsumeIntegral<uint32_t>();
    damage.emplace_back(at, in.ConsumeIntegralInRange<uint8_t>(1, 255));
  }
  const Reading how(in);
  std::vector<uint8_t> payload = in.ConsumeRemainingBytes<uint8_t>();
  if (payload.size() > 8192) payload.resize(8192);
  if (payload.empty()) return;

  const std::vector<uint8_t> clean = ozarn_test::ref_rs_encode_blob(payload, p);
  FUZZ_CHECK(clean.size() == rs_protected_size(payload.size(), p));
  std::vector<uint8_t> blob = clean;
  for (auto [at, value] : damage) blob[at % blob.size()] ^= value;

  // Wrong bytes per stored block (k data bytes + p parity, the last shorter).
  bool within = true;
  int wrong_total = 0;
  for (size_t start = 0; start < blob.size(); start += k + p) {
    size_t end = std::min(blob.size(), start + k + p);
    int wrong = 0;
    for (size_t i = start; i < end; ++i) wrong += blob[i] != clean[i];
    wrong_total += wrong;
    if (wrong > p / 2) within = false;
  }

  std::vector<uint8_t> out(payload.size());
  int corrected = -1;
  int rc = rs_decode_blob(blob.data(), blob.size(), payload.size(), p, out.data(), &corrected);
  if (within) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(out == payload);
    FUZZ_CHECK(corrected == wrong_total);
  }
  streamed(how, blob, payload.size(), p, rc, corrected, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    structured(in);
  else
    raw(in);
  return 0;
}
