// Entry decoding: lzip members made by the real lzip tool, payload checks,
// and whole blobs with and without BCH parity, damaged in and beyond the
// codes' reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "common/diag.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_decode.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

using ozarn_test::random_bytes;
using ozarn_test::text_bytes;
using ozarn_test::TempDir;

// Compresses data with the lzip program; the member comes back as bytes.
std::vector<uint8_t> lzip_member(const std::vector<uint8_t>& data, const std::string& level) {
  TempDir dir;
  ozarn_test::write_file(dir / "in", data);
  auto r = ozarn_test::run_program("lzip", {level, "-c", dir / "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

TEST(LzDecompress, MembersMadeByLzip) {
  SKIP_ON_WINDOWS("the host's lzip");
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* level;
  } cases[] = {
      {"empty", {}, "-6"},
      {"one byte", {'x'}, "-6"},
      {"text level 0", text_bytes(300000, 1), "-0"},
      {"text level 6", text_bytes(300000, 2), "-6"},
      {"text level 9", text_bytes(1 << 20, 3), "-9"},
      {"random", random_bytes(200000, 4), "-1"},
      {"zeros, above one read", std::vector<uint8_t>(3 << 20, 0), "-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto member = lzip_member(c.data, c.level);
    std::vector<uint8_t> out;
    ASSERT_EQ(ozarn::lz_decompress(member.data(), member.size(), out), 0);
    EXPECT_EQ(out, c.data);
    // The exact size is within the limit; one byte less is not.
    ASSERT_EQ(ozarn::lz_decompress(member.data(), member.size(), out, c.data.size()), 0);
    EXPECT_EQ(out, c.data);
    if (!c.data.empty()) {
      EXPECT_EQ(ozarn::lz_decompress(member.data(), member.size(), out, c.data.size() - 1), -1);
      EXPECT_TRUE(out.empty());
    }
  }
}

// Streams of several members (as large payloads are written) decode member
// by member on the workers; the result is that of one decoder, whole or
// failed, for any worker count.
TEST(LzDecompress, MultiMemberStreamsMadeByLzip) {
  SKIP_ON_WINDOWS("the host's lzip");
  auto data = text_bytes(3000000, 9);
  TempDir dir;
  ozarn_test::write_file(dir / "in", data);
  auto r = ozarn_test::run_program("lzip", {"-0", "-b", "100KiB", "-c", dir / "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> stream(r.out.begin(), r.out.end());
  ASSERT_GT(stream.size(), 300000u);  // at least three members
  const unsigned saved = ozarn::worker_count();
  for (unsigned workers : {1u, 4u}) {
    ozarn::set_worker_count(workers);
    SCOPED_TRACE(workers);
    std::vector<uint8_t> out;
    ASSERT_EQ(ozarn::lz_decompress(stream.data(), stream.size(), out), 0);
    EXPECT_EQ(out, data);
    ASSERT_EQ(ozarn::lz_decompress(stream.data(), stream.size(), out, data.size()), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(ozarn::lz_decompress(stream.data(), stream.size(), out, data.size() - 1), -1);
    // A flipped bit in the second member, in a trailer's data size, a cut.
    for (size_t at : {size_t{150000}, stream.size() - 14}) {
      auto bad = stream;
      bad[at] ^= 0x04;
      EXPECT_EQ(ozarn::lz_decompress(bad.data(), bad.size(), out), -1) << at;
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(ozarn::lz_decompress(stream.data(), stream.size() - 1, out), -1);
  }
  ozarn::set_worker_count(saved);
}

// Each failure leaves nothing behind for the next member this thread decodes.
TEST(LzDecompress, DamagedMembersFail) {
  auto data = text_bytes(100000, 5);
  auto member = lzip_member(data, "-6");
  std::vector<uint8_t> out;
  auto next_member_decodes = [&] {
    std::vector<uint8_t> again;
    return ozarn::lz_decompress(member.data(), member.size(), again) == 0 && again == data;
  };
  // Cut at the header, in the stream and in the trailer.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, member.size() / 2, member.size() - 1}) {
    EXPECT_EQ(ozarn::lz_decompress(member.data(), cut, out), -1) << "cut at " << cut;
    EXPECT_TRUE(next_member_decodes()) << "cut at " << cut;
  }
  // A flipped bit in the stream or in the trailer's CRC.
  for (size_t at : {member.size() / 2, member.size() - 18}) {
    auto bad = member;
    bad[at] ^= 0x10;
    EXPECT_EQ(ozarn::lz_decompress(bad.data(), bad.size(), out), -1) << "flip at " << at;
    EXPECT_TRUE(next_member_decodes()) << "flip at " << at;
  }
  std::vector<uint8_t> junk = random_bytes(5000, 6);
  EXPECT_EQ(ozarn::lz_decompress(junk.data(), junk.size(), out), -1);
  EXPECT_TRUE(next_member_decodes());
  // Past the limit, in the middle of the member.
  EXPECT_EQ(ozarn::lz_decompress(member.data(), member.size(), out, data.size() / 2), -1);
  EXPECT_TRUE(next_member_decodes());
}

// A member header may name a dictionary of up to 512 MiB, which the decoder
// would allocate however small the member (found by fuzzing).  The
// dictionary is cut to what the limit and the member's size allow; the
// member decodes exactly as before, for every coded size (with and without
// the fraction bits).
TEST(LzDecompress, DictionaryOfTheHeaderIsCutToTheLimit) {
  SKIP_ON_WINDOWS("the host's lzip");
  auto data = text_bytes(50000, 21);
  auto member = lzip_member(data, "-6");
  ASSERT_GE(member.size(), 6u);
  for (uint8_t coded : {uint8_t{0x1d}, uint8_t{0x1c}, uint8_t{0xfd}, uint8_t{0x10}, member[5]}) {
    auto m = member;
    m[5] = coded;
    std::vector<uint8_t> out;
    EXPECT_EQ(ozarn::lz_decompress(m.data(), m.size(), out, data.size()), 0) << int(coded);
    EXPECT_EQ(out, data) << int(coded);
    EXPECT_EQ(ozarn::lz_decompress(m.data(), m.size(), out, data.size() - 1), -1) << int(coded);
    EXPECT_EQ(ozarn::lz_decompress(m.data(), m.size(), out), 0) << int(coded);
    EXPECT_EQ(out, data) << int(coded);
  }
  // The most compressible input there is, far beyond any limit's help: the
  // dictionary cut by the member's own size still holds all of its output.
  auto r = ozarn_test::run_program("sh", {"-c", "head -c 16777216 /dev/zero | lzip -0 -c"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> zeros(r.out.begin(), r.out.end());
  zeros[5] = 0x1d;
  std::vector<uint8_t> out;
  ASSERT_EQ(ozarn::lz_decompress(zeros.data(), zeros.size(), out), 0);
  EXPECT_EQ(out.size(), 16777216u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 16777216);
}

TEST(LzDecompress, SizeLimitStopsAMemberThatExpandsHugely) {
  SKIP_ON_WINDOWS("the host's lzip");
  // 64 MiB of zeros compress to about ten kilobytes; with a 1 MiB limit the
  // decoder must stop early rather than produce (and hold) all of it.
  TempDir dir;
  auto r = ozarn_test::run_program("sh", {"-c", "head -c 67108864 /dev/zero | lzip -0 -c"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> member(r.out.begin(), r.out.end());
  ASSERT_LT(member.size(), 100000u);
  std::vector<uint8_t> out;
  EXPECT_EQ(ozarn::lz_decompress(member.data(), member.size(), out, 1 << 20), -1);
  EXPECT_EQ(out.capacity(), 0u);
}


// One payload as entry encoding leaves it: level, digest, CRC-16, and the
// protected blob when a code is given.
struct Encoded {
  std::vector<uint8_t> data, payload, blob;
  int level = 0;
  const ozarn::BchCode* code = nullptr;
  std::array<uint8_t, 32> digest{};
  uint16_t crc = 0;
};

Encoded make_encoded(const std::vector<uint8_t>& data, const std::vector<uint8_t>& payload, int level,
                     const ozarn::BchCode* code) {
  Encoded e;
  e.data = data;
  e.payload = payload;
  e.level = level;
  e.code = code;
  ozarn::sha256(data.data(), data.size(), e.digest.data());
  e.crc = ozarn::crc16(payload.data(), payload.size());
  if (code) {
    e.blob.resize(ozarn::bch_protected_size(payload.size(), *code));
    EXPECT_EQ(ozarn::bch_encode_blob(payload.data(), payload.size(), *code, e.blob.data()), e.blob.size());
  } else {
    e.blob = payload;
  }
  return e;
}

const ozarn::BchCode* code_with(int m, int t) {
  for (uint32_t id = 1; id <= ozarn::BCH_CODE_COUNT; ++id) {
    const ozarn::BchCode* c = ozarn::bch_code_by_id(id);
    if (c && c->m == m && c->t == t) return c;
  }
  ADD_FAILURE() << "no code m=" << m << " t=" << t;
  return nullptr;
}

struct Decoded {
  int rc;
  std::vector<uint8_t> data;
  int corrected;
  std::string err;
};

Decoded decode(const Encoded& e, const std::vector<uint8_t>& blob, uint16_t crc, uint64_t payload_size,
               uint64_t limit = ozarn::NO_SIZE_LIMIT) {
  ozarn::set_program_name("ozarn");
  ozarn_test::CaptureStreams cap;
  Decoded d;
  d.corrected = -1;
  d.rc = ozarn::decode_entry_blob(blob.data(), blob.size(), e.level, e.code != nullptr, e.code ? e.code->id : 0,
                                  e.digest.data(), payload_size, crc, d.data, &d.corrected, limit);
  d.err = cap.err();
  return d;
}
Decoded decode(const Encoded& e, const std::vector<uint8_t>& blob) { return decode(e, blob, e.crc, e.payload.size()); }

void flip(std::vector<uint8_t>& b, uint64_t byte_off, uint64_t bit) {
  b[byte_off + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

std::string mismatch_line(uint16_t stored, uint16_t computed) {
  char buf[200];
  if (stored == 0)
    std::snprintf(buf, sizeof buf,
                  "ozarn: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive predates the CRC16 "
                  "migration, or the data is corrupt; re-create it\n",
                  computed);
  else
    std::snprintf(buf, sizeof buf, "ozarn: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", stored,
                  computed);
  return buf;
}

TEST(DecodeEntryBlob, WithoutParity) {
  auto data = random_bytes(1000, 7);
  auto e = make_encoded(data, data, 0, nullptr);
  auto d = decode(e, e.blob);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.data, data);
  EXPECT_EQ(d.corrected, 0);
  EXPECT_EQ(d.err, "");

  // One flipped bit: both CRC-16 values named; a stored 0000 gets the other wording.
  auto bad = e.blob;
  flip(bad, 0, 4321);
  uint16_t computed = ozarn::crc16(bad.data(), bad.size());
  d = decode(e, bad);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, mismatch_line(e.crc, computed));
  d = decode(e, bad, 0, bad.size());
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, mismatch_line(0, computed));

  // A payload size that does not fit the blob, or data that fails the
  // digest with a matching CRC-16: no message here.
  d = decode(e, e.blob, e.crc, e.blob.size() - 1);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");
  Encoded wrong = e;
  wrong.digest[0] ^= 1;
  d = decode(wrong, wrong.blob);
  EXPECT_EQ(d.rc, -1);
  EXPECT_EQ(d.err, "");
}

TEST(DecodeEntryBlob, StoredPayloadIsNeverDecompressed) {
  SKIP_ON_WINDOWS("the host's lzip");
  // A stored payload that happens to be an lzip member comes back as it is.
  auto member = lzip_member(text_bytes(10000, 8), "-6");
  for (const ozarn::BchCode* code : {static_cast<const ozarn::BchCode*>(nullptr), code_with(13, 8)}) {
    auto e = make_encoded(member, member, 0, code);
    auto d = decode(e, e.blob);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, member);
  }
}

TEST(DecodeEntryBlob, LzipPayloadsAndTheSizeLimit) {
  SKIP_ON_WINDOWS("the host's lzip");
  auto data = text_bytes(200000, 9);
  auto member = lzip_member(data, "-6");
  auto e = make_encoded(data, member, 6, code_with(16, 8));
  auto d = decode(e, e.blob, e.crc, member.size(), data.size());
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.data, data);
  d = decode(e, e.blob, e.crc, member.size(), data.size() - 1);
  EXPECT_EQ(d.rc, -1);
  // The CRC-16 matched but the data did not unpack, and a clean blob has
  // no candidates: the message names the stored value twice.
  EXPECT_EQ(d.err, mismatch_line(e.crc, e.crc));
}

TEST(DecodeEntryBlob, StandardDecodingCountsTheCorrectedBits) {
  const ozarn::BchCode* code = code_with(10, 8);  // 117 data bytes per codeword
  auto data = random_bytes(1000, 10);
  auto e = make_encoded(data, data, 0, code);
  uint64_t k = ozarn::bch_data_bytes(*code), p = ozarn::bch_parity_bytes(*code);
  auto bad = e.blob;
  int flipped = 0;
  for (uint64_t off = 0, done = 0; done < data.size(); done += k) {
    uint64_t c = std::min(k, data.size() - done);
    uint64_t n = 8 * c + code->parity_bits;
    int errors = static_cast<int>(1 + (done / k) % 8);  // 1..8 per codeword
    for (int i = 0; i < errors; ++i) flip(bad, off, (n - 1) * static_cast<uint64_t>(i) / 7);
    flipped += errors;
    off += c + p;
  }
  auto d = decode(e, bad);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.data, data);
  EXPECT_EQ(d.corrected, flipped);
  EXPECT_EQ(d.err, "");

  // Wrong protected size, unknown code: silent failures.
  auto longer = e.blob;
  longer.push_back(0);
  EXPECT_EQ(decode(e, longer).rc, -1);
  EXPECT_EQ(decode(e, e.blob, e.crc, data.size() + 1).rc, -1);
  Encoded none = e;
  none.code = nullptr;  // same blob read as if it had no parity
  EXPECT_EQ(decode(none, e.blob, e.crc, data.size()).rc, -1);

  // An empty file with parity: the blob is the parity bytes alone.
  auto empty = make_encoded({}, {}, 0, code);
  ASSERT_EQ(empty.blob.size(), p);
  d = decode(empty, empty.blob);
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(d.data.empty());
}

// The candidate stage as the design states it, over full candidate copies:
// the outcome the compact version must reproduce (level 0 payloads).
Decoded reference_decode(const Encoded& e, const std::vector<uint8_t>& blob) {
  Decoded d{-1, {}, 0, ""};
  uint64_t L = e.payload.size();
  std::vector<uint8_t> buf(std::max<uint64_t>(L, 1));
  int fixed = 0;
  bool ok = ozarn::bch_decode_blob(blob.data(), blob.size(), L, *e.code, buf.data(), &fixed) == 0;
  uint16_t last = 0;
  auto verifies = [&](const uint8_t* p) {
    uint8_t dg[32];
    ozarn::sha256(p, L, dg);
    return std::memcmp(dg, e.digest.data(), 32) == 0;
  };
  if (ok) {
    d.corrected = fixed;
    last = ozarn::crc16(buf.data(), L);
    if (last == e.crc && verifies(buf.data())) {
      d.rc = 0;
      d.data.assign(buf.begin(), buf.begin() + L);
      return d;
    }
  }
  std::vector<uint8_t> area(16 * std::max<uint64_t>(L, 1));
  int n = ozarn::bch_blob_candidates(blob.data(), blob.size(), L, *e.code, area.data(), 16);
  if (n <= 0) {
    if (ok) d.err = mismatch_line(e.crc, last);
    return d;
  }
  for (int i = 0; i < n; ++i) {
    const uint8_t* c = area.data() + i * L;
    last = ozarn::crc16(c, L);
    if (last == e.crc && verifies(c)) {
      d.rc = 0;
      d.data.assign(c, c + L);
      return d;
    }
  }
  d.err = mismatch_line(e.crc, last);
  return d;
}

TEST(DecodeEntryBlob, CandidatesMatchTheFullCopyProcedure) {
  // Three codewords of the t = 1 code of GF(2^7); two errors in the middle
  // codeword are beyond the code, and the candidates sometimes find the
  // data again.  Every pair of positions is tried.
  const ozarn::BchCode* code = code_with(7, 1);
  uint64_t k = ozarn::bch_data_bytes(*code), p = ozarn::bch_parity_bytes(*code);
  auto data = random_bytes(3 * k, 11);
  auto e = make_encoded(data, data, 0, code);
  const uint64_t off = k + p, n = 8 * k + code->parity_bits;
  int rescued = 0, lost = 0;
  for (uint64_t a = 0; a < n; ++a) {
    for (uint64_t b = a + 1; b < n; ++b) {
      auto bad = e.blob;
      flip(bad, off, a);
      flip(bad, off, b);
      auto got = decode(e, bad);
      auto want = reference_decode(e, bad);
      ASSERT_EQ(got.rc, want.rc) << a << "," << b;
      ASSERT_EQ(got.err, want.err) << a << "," << b;
      ASSERT_EQ(got.corrected, want.corrected) << a << "," << b;
      if (got.rc == 0) {
        ASSERT_EQ(got.data, data);
        ++rescued;
      } else {
        ++lost;
      }
    }
  }
  EXPECT_GT(rescued, 0);
  EXPECT_GT(lost, 0);
}

TEST(DecodeEntryBlob, CandidatesForAnLzipPayload) {
  SKIP_ON_WINDOWS("the host's lzip");
  // Two errors in one codeword of an lzip payload under the t = 1 code (the
  // first at one of the first 16 positions): whenever the data comes back it is exactly right (also with
  // the patched codeword in the middle of the payload), and a failure
  // prints at most the one CRC-16 line.
  const ozarn::BchCode* code = code_with(7, 1);
  auto data = text_bytes(20000, 12);
  auto member = lzip_member(data, "-6");
  auto e = make_encoded(data, member, 6, code);
  uint64_t k = ozarn::bch_data_bytes(*code), p = ozarn::bch_parity_bytes(*code);
  const uint64_t off = 5 * (k + p), n = 8 * k + code->parity_bits;
  int rescued = 0, lost = 0;
  for (uint64_t a = 0; a < 16; ++a) {
    for (uint64_t b = a + 1; b < n; ++b) {
      auto bad = e.blob;
      flip(bad, off, a);
      flip(bad, off, b);
      auto d = decode(e, bad, e.crc, member.size(), data.size());
      if (d.rc == 0) {
        ASSERT_EQ(d.data, data);
        ASSERT_EQ(d.err, "");
        ++rescued;
      } else {
        ASSERT_TRUE(d.err.empty() || d.err.rfind("ozarn: entry CRC16 mismatch (stored ", 0) == 0) << d.err;
        ASSERT_EQ(std::count(d.err.begin(), d.err.end(), '\n'), d.err.empty() ? 0 : 1);
        ++lost;
      }
    }
  }
  EXPECT_GT(rescued, 0);
  EXPECT_GT(lost, 0);
}

// An empty payload whose digest does not verify: the standard decoding
// succeeds, the candidates that follow carry empty patches, and nothing is
// accepted (found by fuzzing: the empty patch was copied between null
// buffers).
TEST(DecodeEntryBlob, EmptyPayloadWithAWrongDigest) {
  const ozarn::BchCode* code = code_with(10, 8);
  auto e = make_encoded({}, {}, 0, code);
  e.digest[0] ^= 1;
  for (uint64_t flips : {0, 5}) {
    auto bad = e.blob;
    for (uint64_t bit = 0; bit < flips; ++bit) flip(bad, 0, 2 * bit);
    auto d = decode(e, bad);
    EXPECT_EQ(d.rc, -1) << flips;
    EXPECT_EQ(d.err, mismatch_line(0xffff, 0xffff)) << flips;
  }
}

}  // namespace

namespace {

// An empty payload is one codeword of parity alone: damaged within reach,
// beyond it and far beyond, with its digest right and wrong, it comes out
// as the full-copy procedure says (its candidate carries no data).
TEST(DecodeEntryBlob, EmptyPayloadAsTheFullCopyProcedure) {
  const ozarn::BchCode* code = code_with(7, 1);
  for (bool right : {true, false}) {
    auto e = make_encoded({}, {}, 0, code);
    if (!right) e.digest[0] ^= 1;
    for (uint64_t flips : {0, 1, 2, 3, 6}) {
      auto bad = e.blob;
      ASSERT_GE(bad.size() * 8, flips);
      for (uint64_t bit = 0; bit < flips; ++bit) flip(bad, 0, bit);
      const auto got = decode(e, bad), want = reference_decode(e, bad);
      EXPECT_EQ(got.rc, want.rc) << right << " " << flips;
      EXPECT_EQ(got.err, want.err) << right << " " << flips;
    }
  }
}

}  // namespace
