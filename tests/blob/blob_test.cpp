// The stored-bytes layer on real blobs: the layout read back against the
// payload a real encoder protected, the member finder on real multi-member
// payloads, the payload view and its standard decoding against damage
// whose effect is known, and the CRC-16 deltas against the CRC-16 itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "bch/catalogue.h"
#include "bch/encode.h"
#include "blob/crc_delta.h"
#include "blob/file_stream.h"
#include "blob/layout.h"
#include "blob/lz_members.h"
#include "blob/members_in_place.h"
#include "blob/view.h"
#include "common/file.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// The return value of the encoder must equal the size computed beforehand, so the buffer is filled
// exactly. The check is an EXPECT because the fatal ASSERT macros return without a value and do
// not compile in a function that returns one; after a mismatch the blob is still handed back and
// the test goes on.
std::vector<uint8_t> protect(const std::vector<uint8_t>& payload, const BchCode& code) {
  std::vector<uint8_t> blob(bch_protected_size(payload.size(), code));
  EXPECT_EQ(bch_encode_blob(payload.data(), payload.size(), code, blob.data()), blob.size());
  return blob;
}

// Bits count from the most significant bit of each byte: bit 10 is in byte 1 under the mask 0x20.
// Flipping the same bit twice restores it, so damage made of several flips needs distinct
// positions.
void flip(std::vector<uint8_t>& b, uint64_t bit) { b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8)); }

}  // namespace

TEST(BlobLayout, ReadsBackWhatTheEncoderProtected) {
  for (int t : {1, 8, 32}) {
    const BchCode* code = bch_pick_code(200, t);
    ASSERT_NE(code, nullptr);
    const uint64_t k = bch_data_bytes(*code);
    // The sizes cover an empty payload, a single byte, both sides of one full codeword and three
    // full codewords with 17 bytes left over, where a shortened last codeword would upset the
    // offsets.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, k - 1, k, k + 1, 3 * k + 17}) {
      SCOPED_TRACE(testing::Message() << "t " << t << " size " << size);
      const std::vector<uint8_t> payload = random_bytes(static_cast<size_t>(size), static_cast<uint32_t>(size + t));
      const std::vector<uint8_t> blob = protect(payload, *code);
      BlobLayout lay;
      ASSERT_TRUE(blob_layout_of(true, code->id, size, blob.size(), lay));
      // The refused call gets the same lay, so it is filled again on the next line instead of
      // relying on what a refusal leaves in it.
      EXPECT_FALSE(blob_layout_of(true, code->id, size, blob.size() + 1, lay));
      ASSERT_TRUE(blob_layout_of(true, code->id, size, blob.size(), lay));
      EXPECT_EQ(lay.codewords(), bch_codeword_count(size, *code));
      EXPECT_EQ(lay.span_bytes(0, lay.codewords()), blob.size());
      // Each payload byte must appear unchanged in the blob at its mapped offset: the code only
      // adds parity, and no decoding is needed to read undamaged data.
      for (uint64_t o = 0; o < size; ++o) ASSERT_EQ(blob[lay.blob_offset(o)], payload[o]) << o;
      // Any range, read out of order from a source that hands out little at a time.
      MemorySource src(blob.data(), blob.size(), 7);
      // For an empty payload size - 1 would wrap around to a huge offset, so the last start falls
      // back to 0 and a read of zero bytes must succeed.
      for (uint64_t from : {uint64_t{0}, size / 3, size ? size - 1 : 0}) {
        std::vector<uint8_t> got(static_cast<size_t>(size - from));
        ASSERT_TRUE(read_payload_at(src, lay, from, got.data(), got.size()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin() + static_cast<std::ptrdiff_t>(from)));
      }
      // The checksum is taken from the blob through the layout, so it matches only if the parity
      // bytes are left out of it.
      EXPECT_EQ(stored_payload_crc16(blob.data(), blob.size(), lay), crc16(payload.data(), payload.size()));
      // A view with nothing to correct is the payload.
      PayloadView view(src, lay);
      std::vector<uint8_t> all(payload.size());
      ASSERT_TRUE(read_exact(view, all.data(), all.size()));
      EXPECT_EQ(all, payload);
    }
  }
  BlobLayout lay;
  EXPECT_FALSE(blob_layout_of(true, 0, 10, 10, lay));    // no such code
  EXPECT_FALSE(blob_layout_of(false, 0, 10, 11, lay));   // stored as it is: sizes agree
  ASSERT_TRUE(blob_layout_of(false, 0, 10, 10, lay));
  // Without a code the mapping is the identity.
  EXPECT_EQ(lay.blob_offset(7), 7u);
}

TEST(BlobView, StandardDecodingAndReplacements) {
  const BchCode* code = bch_pick_code(200, 4);
  ASSERT_NE(code, nullptr);
  const uint64_t k = bch_data_bytes(*code);
  const std::vector<uint8_t> payload = random_bytes(static_cast<size_t>(5 * k + 99), 3);
  std::vector<uint8_t> blob = protect(payload, *code);
  const BlobLayout lay = blob_layout(code, payload.size());
  // Codeword 1: 3 flips in its data (corrected); codeword 3: 12 (beyond t).
  for (uint64_t b : {uint64_t{5}, uint64_t{700}, 8 * k - 1}) flip(blob, 8 * lay.codeword_offset(1) + b);
  // The positions are 2, 15, 28 and so on up to 145, all different, so no flip undoes another and
  // all twelve lie in the first 19 bytes of the codeword's data.
  for (int i = 0; i < 12; ++i) flip(blob, 8 * lay.codeword_offset(3) + 13 * i + 2);
  MemorySource src(blob.data(), blob.size());
  // The same damage is decoded with one worker and with three, as the result must not depend on
  // how the codewords are shared out.
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const unsigned saved = worker_count();
    set_worker_count(workers);
    const StandardDecoding d = standard_decoding(src, blob.size(), lay);
    // The count is restored before the first check, so an ASSERT that leaves the test early cannot
    // carry it into later tests.
    set_worker_count(saved);
    EXPECT_FALSE(d.read_failed);
    EXPECT_EQ(d.failed, std::vector<uint64_t>{3});
    // Only the three flips put right in codeword 1 count; the codeword that failed adds nothing.
    EXPECT_EQ(d.corrected, 3u);
    // The view: the payload, but codeword 3 as received.
    std::vector<uint8_t> want = payload;
    // The bytes wanted here are taken from the damaged blob, since a codeword that cannot be
    // decoded must come through untouched and not half corrected.
    for (uint64_t o = lay.data_offset(3); o < lay.data_offset(3) + lay.data_len(3); ++o)
      want[o] = blob[lay.blob_offset(o)];
    PayloadView view(src, lay, &d.corrections);
    std::vector<uint8_t> got(payload.size());
    ASSERT_TRUE(read_exact(view, got.data(), got.size()));
    EXPECT_EQ(got, want);
    // The CRC-16 belongs to the payload as the view gives it, with codeword 3 still damaged, and
    // this is the base the delta below starts from.
    EXPECT_EQ(d.crc, crc16(want.data(), want.size()));
    // Codeword 3 replaced by its true data: the payload itself, and the
    // CRC-16 delta of the replacement gives its CRC-16.
    const Replacement rep{3, payload.data() + lay.data_offset(3)};
    PayloadView fixed(src, lay, &d.corrections, &rep, 1);
    ASSERT_TRUE(read_exact_at(fixed, 0, got.data(), got.size()));
    EXPECT_EQ(got, payload);
    const size_t len = static_cast<size_t>(lay.data_len(3));
    // The delta needs the old bytes, the new bytes and how many payload bytes follow them.
    // Codeword 3 covers payload bytes 3k to 4k of 5k + 99, so k + 99 bytes follow.
    const uint16_t delta = crc16_delta(want.data() + lay.data_offset(3), rep.data, len,
                                       payload.size() - lay.data_offset(3) - len);
    EXPECT_EQ(static_cast<uint16_t>(d.crc ^ delta), crc16(payload.data(), payload.size()));
  }
}

TEST(LzMembers, FoundOnRealPayloads) {
  const std::vector<uint8_t> data = text_bytes(300000, 7);
  // Members of 40000 bytes of data each, back to back, and where each starts.
  std::vector<uint8_t> many;
  std::vector<uint64_t> starts;
  // 300000 bytes in steps of 40000 give eight members, the last one holding only 20000 bytes.
  for (size_t at = 0; at < data.size(); at += 40000) {
    std::vector<uint8_t> m;
    ASSERT_EQ(lz_compress(data.data() + at, std::min<size_t>(40000, data.size() - at), 6, m), 0);
    // The start is noted before the member is appended, while the size of many is still its
    // offset.
    starts.push_back(many.size());
    many.insert(many.end(), m.begin(), m.end());
  }
  std::vector<uint8_t> one;
  // The same data as a single member is a valid stream, yet the finder must refuse it below,
  // because it only answers for payloads of several members.
  ASSERT_EQ(lz_compress(data.data(), data.size(), 6, one), 0);
  std::vector<LzMember> found;
  LzMemberBounds bounds;
  ASSERT_TRUE(find_lz_members(many.data(), many.size(), bounds, found));
  ASSERT_EQ(found.size(), starts.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].offset, starts[i]);
    // Members leave no gaps, so each one ends where the next starts, and the last ends with the
    // payload.
    EXPECT_EQ(found[i].size, (i + 1 < starts.size() ? starts[i + 1] : many.size()) - starts[i]);
    EXPECT_EQ(found[i].data_offset, 40000 * i);
    EXPECT_EQ(found[i].data_size, std::min<uint64_t>(40000, data.size() - 40000 * i));
  }
  // Read through a source, the same members.
  MemorySource src(many.data(), many.size(), 5);
  std::vector<LzMember> again;
  ASSERT_TRUE(find_lz_members([&](uint64_t o, uint8_t* d, size_t n) { return read_exact_at(src, o, d, n); },
                              many.size(), bounds, again));
  EXPECT_EQ(again.size(), found.size());

  const std::vector<uint8_t> cut(many.begin() + 1, many.end());  // the first byte missing
  auto trailer = many;
  trailer.at(trailer.size() - 1) ^= 0x01;  // the last member's size
  auto magic = many;
  magic.at(starts.at(2)) ^= 0x01;
  // Each of these bounds is one below what the payload needs: 299999 bytes in all, the first
  // member's size less one, and 39999 bytes of data where members hold 40000. found is read here,
  // before the refused searches reuse it as their output.
  LzMemberBounds tight_limit, tight_member, tight_data;
  tight_limit.size_limit = data.size() - 1;
  tight_member.max_member = found[0].size - 1;
  tight_data.max_data = 39999;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* payload;
    const LzMemberBounds* bounds;
  } refused[] = {{"one member", &one, &bounds},          {"bytes missing", &cut, &bounds},
                 {"a damaged trailer", &trailer, &bounds}, {"a damaged magic", &magic, &bounds},
                 {"more than the limit", &many, &tight_limit}, {"a member too long", &many, &tight_member},
                 {"too much data in a member", &many, &tight_data}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_lz_members(c.payload->data(), c.payload->size(), *c.bounds, found));
  }
  // A cut at 25 bytes falls inside the first member.
  EXPECT_FALSE(find_lz_members(many.data(), 25, bounds, found));
}

TEST(CrcDelta, AgreesWithTheCrcOfTheChangedPayload) {
  std::vector<uint8_t> m = random_bytes(5000, 11);
  const uint16_t before = crc16(m.data(), m.size());
  // The offsets put the change at the very start, in the middle and at the very end. At 4990 the
  // block is 10 bytes long, so nothing follows it; at 1234 it is 300 long and 3466 bytes follow.
  for (uint64_t off : {uint64_t{0}, uint64_t{1234}, uint64_t{4990}}) {
    const size_t len = off == 4990 ? 10 : 300;
    const std::vector<uint8_t> block = random_bytes(len, static_cast<uint32_t>(off));
    std::vector<uint8_t> changed = m;
    std::memcpy(changed.data() + off, block.data(), len);
    const uint16_t d = crc16_delta(m.data() + off, block.data(), len, m.size() - off - len);
    EXPECT_EQ(static_cast<uint16_t>(before ^ d), crc16(changed.data(), changed.size())) << off;
  }
}

namespace {

// A sink in memory that takes writes in place, as a file does.
class PlaceSink final : public MemorySink {
 public:
  bool prepare_write_at() override { return true; }
  int write_at(uint64_t offset, const uint8_t* p, size_t n) override {
    if (fail) {
      errno = ENOSPC;
      return -1;
    }
    // Writes may come from several workers, and a resize can move the storage while another thread
    // copies into it, so growing and copying happen under one lock.
    std::lock_guard<std::mutex> lock(mu);
    // Growing fills the gap with zeros, as a hole in a file reads: 10 bytes written at offset 100
    // of an empty sink leave 110 bytes, the first 100 of them zero.
    if (bytes.size() < offset + n) bytes.resize(static_cast<size_t>(offset + n));
    std::memcpy(bytes.data() + offset, p, n);
    return 0;
  }
  int64_t read_back(uint64_t offset, uint8_t* buf, size_t n) override {
    // A range that runs past what was written is an error here, not a short read.
    if (offset + n > bytes.size()) return -1;
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  std::vector<uint8_t> bytes;
  bool fail = false;
  std::mutex mu;
};

}  // namespace

TEST(MembersInPlace, OutcomesOnRealPayloads) {
  const unsigned saved = worker_count();
  set_worker_count(3);
  const std::vector<uint8_t> data = text_bytes(300000, 7);
  uint8_t digest[32];
  sha256(data.data(), data.size(), digest);
  std::vector<uint8_t> many, one;
  for (size_t at = 0; at < data.size(); at += 40000) {
    std::vector<uint8_t> m;
    ASSERT_EQ(lz_compress(data.data() + at, std::min<size_t>(40000, data.size() - at), 6, m), 0);
    many.insert(many.end(), m.begin(), m.end());
  }
  ASSERT_EQ(lz_compress(data.data(), data.size(), 6, one), 0);
  auto damaged = many;
  damaged.at(many.size() / 2) ^= 0x10;  // inside a member's compressed data
  struct Case {
    const char* name;
    const std::vector<uint8_t>* payload;
    uint64_t limit;
    bool wrong_digest, failing_sink;
    MembersInPlace expected;
  } cases[] = {
      {"several members", &many, data.size(), false, false, MembersInPlace::ok},
      {"another digest", &many, data.size(), true, false, MembersInPlace::mismatch},
      {"one member", &one, data.size(), false, false, MembersInPlace::not_decided},
      {"a damaged member", &damaged, data.size(), false, false, MembersInPlace::not_decided},
      {"more than the limit", &many, data.size() - 1, false, false, MembersInPlace::not_decided},
      {"a sink that fails", &many, data.size(), false, true, MembersInPlace::write_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.payload->data(), c.payload->size());
    PlaceSink sink;
    sink.fail = c.failing_sink;
    uint8_t want[32];
    std::memcpy(want, digest, 32);
    // One changed bit in the digest leaves the members themselves sound, so the run decodes
    // everything and must then report a mismatch.
    if (c.wrong_digest) want[0] ^= 1;
    uint64_t size = 0;
    // errno is cleared so that the ENOSPC checked below can only come from this run.
    errno = 0;
    EXPECT_EQ(unpack_members_in_place(src, c.payload->size(), want, c.limit, sink, &size), c.expected);
    if (c.expected == MembersInPlace::ok) {
      EXPECT_EQ(size, data.size());
      EXPECT_EQ(sink.bytes, data);
    }
    if (c.failing_sink) {
      // errno is kept per thread, so a write that fails on a worker must have its reason carried
      // back to the caller.
      EXPECT_EQ(errno, ENOSPC);
    }
  }
  set_worker_count(saved);
}

TEST(MembersInPlace, IntoASparseFileEndingInZeros) {
  // Zero blocks at the end of the data stay holes past the end of the file
  // until it is settled: they still read back as the data they are.
  const unsigned saved = worker_count();
  set_worker_count(3);
  std::vector<uint8_t> data = text_bytes(200000, 9);
  // Of the five members of 100000 bytes, the last three hold nothing but zeros.
  data.resize(data.size() + 300000, 0);
  uint8_t digest[32];
  sha256(data.data(), data.size(), digest);
  std::vector<uint8_t> many;
  for (size_t at = 0; at < data.size(); at += 100000) {
    std::vector<uint8_t> m;
    ASSERT_EQ(lz_compress(data.data() + at, std::min<size_t>(100000, data.size() - at), 6, m), 0);
    many.insert(many.end(), m.begin(), m.end());
  }
  TempDir dir;
  // The mode allows reading as well as writing, so that what was written can be read back through
  // the same file.
  File f = open_file((dir / "out").c_str(), "w+b");
  ASSERT_TRUE(f);
  StreamSink sink(f.get(), true);
  ASSERT_TRUE(sink.prepare_write_at());
  MemorySource src(many.data(), many.size());
  uint64_t size = 0;
  EXPECT_EQ(unpack_members_in_place(src, many.size(), digest, data.size(), sink, &size), MembersInPlace::ok);
  EXPECT_EQ(size, data.size());
  // Settling comes before closing, for until then the file may be shorter than its data, with the
  // zeros at the end missing.
  ASSERT_EQ(sink.settle_size(), 0);
  f.reset();
  EXPECT_EQ(read_file(dir / "out"), data);
  set_worker_count(saved);
}
