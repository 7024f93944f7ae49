// Streaming entry encoding and decoding: the blob, the record fields, the
// data, the outcome and every message must be those of the whole-buffer
// functions, for sizes around codeword boundaries, every kind of code
// decision, damage within and beyond the codes' reach, and sources that
// hand out their bytes in odd pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "bch/encode.h"
#include "common/progress.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_decode.h"
#include "pipeline/entry_encode.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

using ozarn::BchCode;
using ozarn::ByteSink;
using ozarn::ByteSource;
using ozarn_test::text_bytes;

// Hands out its bytes in pieces of at most step (odd sizes on purpose);
// second, when set, is what a second reading finds (a changed file).
class VectorSource : public ByteSource {
 public:
  VectorSource(std::vector<uint8_t> bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  int64_t read(uint8_t* buf, size_t n) override {
    read_in_order = true;
    return src_.read(buf, n);
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override { return src_.read_at(offset, buf, n); }
  int rewind() override {
    ++rewinds;
    if (second) bytes_ = *second;
    src_ = ozarn::MemorySource(bytes_.data(), bytes_.size(), step_);
    return 0;
  }
  const std::vector<uint8_t>* second = nullptr;
  int rewinds = 0;
  bool read_in_order = false;

 private:
  std::vector<uint8_t> bytes_;
  size_t step_;
  // Must stay declared after bytes_ and step_: members are initialised in order of declaration,
  // and this one uses both.
  ozarn::MemorySource src_{bytes_.data(), bytes_.size(), step_};
};

using VectorSink = ozarn::MemorySink;

// Also takes its bytes out of order, as a file does.
class InPlaceSink : public VectorSink {
 public:
  bool prepare_write_at() override { return true; }
  int write_at(uint64_t offset, const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (bytes.size() < offset + n) bytes.resize(static_cast<size_t>(offset + n));
    std::memcpy(bytes.data() + offset, p, n);
    return 0;
  }
  int64_t read_back(uint64_t offset, uint8_t* buf, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (offset + n > bytes.size()) return -1;
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  }

 private:
  std::mutex mu_;
};

// The whole-buffer result: what the archive writer stores today.
struct WholeEntry {
  ozarn::EntryPayload ep;
  std::vector<uint8_t> blob;
};
// Runs the two whole-buffer steps in order: the payload and its code are settled first, because
// the size of the blob depends on both. The result is the reference that the streaming tests
// compare with.
WholeEntry encode_whole(const std::vector<uint8_t>& data, int level, const ozarn::EncodeOptions& o) {
  WholeEntry w;
  EXPECT_EQ(ozarn::encode_entry_payload(data.data(), data.size(), level, o, w.ep), 0);
  if (w.ep.code) {
    // bch_encode_blob writes into memory the caller provides, so the blob gets its full size
    // beforehand; the returned count must match that size.
    w.blob.resize(ozarn::bch_protected_size(w.ep.payload.size(), *w.ep.code));
    EXPECT_EQ(ozarn::bch_encode_blob(w.ep.payload.data(), w.ep.payload.size(), *w.ep.code, w.blob.data()),
              w.blob.size());
  } else {
    w.blob = w.ep.payload;
  }
  return w;
}

// Data size of a payload that just fills n codewords of a code, plus d.
uint64_t words_of(const BchCode& c, uint64_t n, int64_t d) {
  return static_cast<uint64_t>(static_cast<int64_t>(ozarn::bch_data_bytes(c) * n) + d);
}

TEST(EncodeEntryStream, SameBlobAndFieldsAsTheWholeBufferEncoding) {
  const BchCode& c80 = *ozarn::bch_code_by_id(80);  // m = 22, t = 8: the largest single codeword of t = 8
  const BchCode& c77 = *ozarn::bch_code_by_id(77);  // m = 22, t = 1
  const BchCode* small = ozarn::bch_code_by_id(20);
  // The expected values are not listed: each row is encoded by both ways and the results are
  // compared. The sizes step over the points where one codeword becomes two, or one lzip member
  // becomes two.
  struct Case {
    const char* name;
    uint64_t size;
    bool text;
    int level;
    int t;
    const BchCode* pinned;
  } cases[] = {
      {"empty stored", 0, false, 0, 8, nullptr},
      {"empty at level 6", 0, false, 6, 8, nullptr},
      {"one byte", 1, false, 6, 8, nullptr},
      {"largest single codeword less one", words_of(c80, 1, -1), false, 0, 8, nullptr},
      {"largest single codeword", words_of(c80, 1, 0), false, 0, 8, nullptr},
      {"one byte more than one codeword", words_of(c80, 1, 1), false, 0, 8, nullptr},
      {"two codewords exactly", words_of(c80, 2, 0), false, 0, 8, nullptr},
      {"incompressible: stored after giving up", words_of(c80, 2, 1), false, 6, 8, nullptr},
      {"t = 1 around its largest codeword", words_of(c77, 1, 1), false, 0, 1, nullptr},
      {"t = 32", 700000, false, 0, 32, nullptr},
      {"no parity", 600000, false, 0, 0, nullptr},
      {"no parity, compressed", 600000, true, 6, 0, nullptr},
      {"compressed, one codeword", 300000, true, 6, 8, nullptr},
      {"compressed over several codewords", 2500000, true, 1, 16, nullptr},
      {"two lzip members (zeros), compressed on the workers", (uint64_t{32} << 20) + 1000, true, 1, 8, nullptr},
      {"pinned code, many codewords", 100000, true, 0, 8, small},
      {"pinned code, compressed", 400000, true, 9, 8, small},
      {"pinned code with t = 0", 5000, false, 0, 0, small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = c.text ? text_bytes(c.size, 7) : ozarn_test::random_bytes(c.size, 9);
    // The row's name selects this, so renaming that row would change its data. Zeros keep more
    // than 32 MiB quick to compress while still passing the split size of level 1.
    if (std::strstr(c.name, "zeros")) std::fill(data.begin(), data.end(), 0);
    ozarn::EncodeOptions o;
    o.t = c.t;
    o.pinned = c.pinned;
    WholeEntry whole = encode_whole(data, c.level, o);
    // The piece size of 70001 is odd, so the pieces do not line up with codewords or with buffers
    // of a round size.
    VectorSource src(data, 70001);
    VectorSink sink;
    ozarn::StreamedEntry s;
    ASSERT_EQ(ozarn::encode_entry_stream(src, data.size(), c.level, o, sink, s), ozarn::StreamEncodeStatus::ok);
    EXPECT_EQ(s.digest, whole.ep.digest);
    EXPECT_EQ(s.level_used, whole.ep.level_used);
    EXPECT_EQ(s.code, whole.ep.code);
    EXPECT_EQ(s.crc16, whole.ep.crc16);
    EXPECT_EQ(s.data_size, data.size());
    EXPECT_EQ(s.payload_size, whole.ep.payload.size());
    EXPECT_EQ(s.stored_size, whole.blob.size());
    EXPECT_TRUE(sink.bytes == whole.blob);
    // A second reading is needed when compression was tried and the data is stored after all. That
    // includes the empty entry at level 6; level 0 stores at once, and a compressed entry is
    // finished after one reading.
    EXPECT_EQ(src.rewinds, c.level > 0 && whole.ep.level_used == 0 ? 1 : 0);
  }
}

// Random data at level 6 does not shrink, so the encoder has to rewind and read again to store it.
// That second reading finds the other bytes.
TEST(EncodeEntryStream, AFileThatChangesBetweenItsTwoReadingsFails) {
  std::vector<uint8_t> data = ozarn_test::random_bytes(900000, 3);
  std::vector<uint8_t> changed = data;
  // One flipped bit leaves the size as it was, so only the content can give the change away.
  changed[123456] ^= 1;
  std::vector<uint8_t> longer = data;
  // Here the first 900000 bytes are the same as before, so the change shows only in the source
  // going on past the announced size.
  longer.push_back(0);
  for (const std::vector<uint8_t>* second : {&changed, &longer}) {
    VectorSource src(data, 65536);
    src.second = second;
    VectorSink sink;
    ozarn::StreamedEntry s;
    EXPECT_EQ(ozarn::encode_entry_stream(src, data.size(), 6, ozarn::EncodeOptions{}, sink, s),
              ozarn::StreamEncodeStatus::changed);
  }
}

TEST(EncodeEntryStream, MembersReadOnTheWorkersThatDifferFromTheReadingInOrderAreNotUsed) {
  // The workers' pieces (read_at) see other bytes than the reading in order
  // (the file changed under them): the entry is made from one reading in
  // order alone, exactly as the whole-buffer encoding of those bytes.
  struct TwoFaced : VectorSource {
    TwoFaced(std::vector<uint8_t> seen, std::vector<uint8_t> other) : VectorSource(std::move(seen), 65536),
                                                                     other_(std::move(other)) {}
    int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
      return ozarn::MemorySource(other_.data(), other_.size()).read_at(offset, buf, n);
    }
    std::vector<uint8_t> other_;
  };
  // At level 1 the split size is 32 MiB, so this makes two members, the second of 5000 bytes.
  std::vector<uint8_t> data((uint64_t{32} << 20) + 5000, 0);
  std::vector<uint8_t> other = data;
  // The difference lies 17 bytes into the second member, so the first member is the same for both
  // views.
  other[(uint64_t{32} << 20) + 17] = 1;
  TwoFaced src(data, other);
  VectorSink sink;
  ozarn::StreamedEntry s;
  ASSERT_EQ(ozarn::encode_entry_stream(src, data.size(), 1, ozarn::EncodeOptions{}, sink, s),
            ozarn::StreamEncodeStatus::ok);
  // The reference is made from data alone. If a member built from the other bytes had been used,
  // the blob would differ from it.
  WholeEntry whole = encode_whole(data, 1, ozarn::EncodeOptions{});
  EXPECT_EQ(s.digest, whole.ep.digest);
  EXPECT_TRUE(sink.bytes == whole.blob);
}

// Blob, record fields and a readable source over a blob.
struct Encoded {
  std::vector<uint8_t> data;
  WholeEntry whole;
};
Encoded encoded(uint64_t size, bool text, int level, const ozarn::EncodeOptions& o) {
  Encoded e;
  e.data = text ? text_bytes(size, 5) : ozarn_test::random_bytes(size, 5);
  e.whole = encode_whole(e.data, level, o);
  return e;
}

struct Outcome {
  int status;  // 0 accepted, -1 rejected
  std::vector<uint8_t> data;
  int corrected;
  std::string err;
  bool read_in_order = false;  // by the decoding in order
};

Outcome decode_whole(const std::vector<uint8_t>& blob, const ozarn::EntryBlobInfo& i) {
  ozarn_test::CaptureStreams cap;
  Outcome o{};
  o.status = ozarn::decode_entry_blob(blob.data(), blob.size(), i.level, i.has_bch, i.code_id, i.digest,
                                      i.payload_size, i.crc16, o.data, &o.corrected, i.size_limit);
  // What the buffer holds after a rejection is not part of the comparison; decode_streamed leaves
  // its data empty in that case too.
  if (o.status != 0) o.data.clear();
  o.err = cap.err();
  return o;
}

// Where decoded data goes: a sink that takes it in order, one that takes
// it out of order (a file), or one that throws it away (a test).
enum class SinkKind { in_order, in_place, discarding };

// Throws the bytes away, as testing an archive does.
class DiscardingSink final : public ozarn::ByteSink {
 public:
  int write(const uint8_t*, size_t) override { return 0; }
  int restart() override { return 0; }
  bool discards() const override { return true; }
};

// Data is compared only where it is kept: a discarding sink gives the
// whole-buffer decoding's data when the outcome agrees.
Outcome decode_streamed(const std::vector<uint8_t>& blob, const ozarn::EntryBlobInfo& i,
                        SinkKind kind = SinkKind::in_order, const std::vector<uint8_t>* discarded = nullptr) {
  ozarn_test::CaptureStreams cap;
  VectorSource src(blob, 99991);
  InPlaceSink in_place_sink;
  VectorSink held_sink;
  DiscardingSink discarding_sink;
  VectorSink& kept = kind == SinkKind::in_place ? in_place_sink : held_sink;
  ozarn::ByteSink& sink = kind == SinkKind::discarding ? static_cast<ozarn::ByteSink&>(discarding_sink) : kept;
  Outcome o{};
  uint64_t size = 0;
  ozarn::StreamDecodeStatus r = ozarn::decode_entry_stream(src, i, sink, &o.corrected, &size);
  EXPECT_TRUE(r == ozarn::StreamDecodeStatus::ok || r == ozarn::StreamDecodeStatus::corrupt);
  o.status = r == ozarn::StreamDecodeStatus::ok ? 0 : -1;
  if (o.status == 0 && kind == SinkKind::discarding) {
    EXPECT_EQ(size, discarded->size());
    o.data = *discarded;
  } else if (o.status == 0) {
    EXPECT_EQ(size, kept.bytes.size());
    o.data = std::move(kept.bytes);
  }
  o.err = cap.err();
  o.read_in_order = src.read_in_order;
  return o;
}

// Bit 0 is the most significant bit of the first byte: bit 9 is in byte 1 under the mask 0x40.
// Flipping the same bit twice restores it, so the positions of one case must differ.
void flip(std::vector<uint8_t>& b, uint64_t bit) { b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8)); }

TEST(DecodeEntryStream, SameOutcomeDataAndMessagesAsTheWholeBufferDecoding) {
  ozarn::EncodeOptions t8;
  ozarn::EncodeOptions t0;
  t0.t = 0;
  ozarn::EncodeOptions pinned;
  pinned.pinned = ozarn::bch_code_by_id(20);
  const uint64_t k80 = ozarn::bch_data_bytes(*ozarn::bch_code_by_id(80));
  struct Case {
    const char* name;
    Encoded e;
    std::vector<uint64_t> flips;  // bits of the blob
    int crc_delta;                // added to the stored CRC-16
    bool bad_digest;
    uint64_t size_limit;
    bool stored_crc_zero;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Encoded e, std::vector<uint64_t> flips, int crc_delta = 0,
                 bool bad_digest = false, uint64_t limit = ozarn::NO_SIZE_LIMIT, bool crc_zero = false) {
    cases.push_back({name, std::move(e), std::move(flips), crc_delta, bad_digest, limit, crc_zero});
  };
  // Codewords follow one another in the blob, each with its data bytes and then its parity bytes,
  // so a full codeword's length is the distance from one to the next.
  const uint64_t cw2 = (k80 + ozarn::bch_parity_bytes(*ozarn::bch_code_by_id(80))) * 8;  // start of codeword 2, in bits
  // Five bytes short of three full codewords, so the last one is shortened.
  const Encoded three = encoded(3 * k80 - 5, false, 0, t8);
  add("intact, three codewords", three, {});
  // Eight flips in the first codeword are as many as t = 8 can correct; the second codeword has
  // two more. Errors are counted against t in each codeword separately.
  add("t errors in two codewords", three, {1, 9, 17, 25, 33, 41, 49, 57, cw2 + 3, cw2 + 99});
  add("t + 1 errors in one codeword", three, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  add("t + 1 errors in two codewords", encoded(2 * k80 + 77, false, 0, t8),
      {1, 2, 3, 4, 5, 6, 7, 8, 9, cw2 + 1, cw2 + 2, cw2 + 3, cw2 + 4, cw2 + 5, cw2 + 6, cw2 + 7, cw2 + 8, cw2 + 9});
  // The single error in each codeword is within reach, so the stored CRC-16, one too high, is the
  // only thing that disagrees.
  add("wrong CRC-16, every codeword decodes", encoded(2 * k80, false, 0, t8), {5, cw2 + 5}, 1);
  add("stored CRC-16 of zero", encoded(k80 + 1000, false, 0, t8), {}, 0, false, ozarn::NO_SIZE_LIMIT, true);
  add("wrong digest", encoded(k80 + 1000, false, 0, t8), {7}, 0, true);
  const Encoded big = encoded(2000000, true, 6, t8);
  add("compressed, intact", big, {});
  add("compressed, errors in reach", big, {100, 2000, 30000});
  // These nine bits cover the first byte of the lzip header and the top bit of the second, one
  // error more than t = 8 allows.
  add("compressed, beyond reach", big, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  // One byte below the 2000000 bytes of data; the next row sets the limit exactly there, which
  // tests both sides of the boundary.
  add("compressed, size limit below the data", big, {}, 0, false, 1999999);
  add("compressed, size limit at the data", big, {}, 0, false, 2000000);
  add("no parity, intact", encoded(700000, true, 6, t0), {});
  add("no parity, one flipped bit", encoded(700000, true, 6, t0), {12345});
  add("no parity, stored and damaged", encoded(300000, false, 0, t0), {8 * 1000});
  add("pinned small code, damage beyond reach", encoded(20000, true, 0, pinned), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  add("pinned small code, errors in reach", encoded(20000, false, 0, pinned), {0, 1000, 2000, 3000});
  // With no payload the blob is nothing but parity, so the flipped bit is a parity bit.
  add("empty payload", encoded(0, false, 0, t8), {3});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = c.e.whole.blob;
    for (uint64_t bit : c.flips) flip(blob, bit);
    // A local copy, because info keeps only a pointer to the digest; it has to live until both
    // decoders have run.
    std::array<uint8_t, 32> digest = c.e.whole.ep.digest;
    if (c.bad_digest) digest[0] ^= 1;
    ozarn::EntryBlobInfo info;
    info.level = c.e.whole.ep.level_used;
    info.has_bch = c.e.whole.ep.code != nullptr;
    info.code_id = c.e.whole.ep.code ? c.e.whole.ep.code->id : 0;
    info.digest = digest.data();
    info.payload_size = c.e.whole.ep.payload.size();
    info.blob_size = blob.size();
    // The sum is made as int and cut back to 16 bits, so 0xffff plus 1 becomes 0 instead of
    // overflowing.
    info.crc16 = c.stored_crc_zero ? 0 : static_cast<uint16_t>(c.e.whole.ep.crc16 + c.crc_delta);
    info.size_limit = c.size_limit;
    Outcome whole = decode_whole(blob, info);
    Outcome streamed = decode_streamed(blob, info);
    EXPECT_EQ(streamed.status, whole.status);
    EXPECT_EQ(streamed.corrected, whole.corrected);
    EXPECT_EQ(streamed.err, whole.err);
    EXPECT_TRUE(streamed.data == whole.data);
    // Agreement alone would not show both decoders being wrong in the same way, so accepted data
    // is also compared with the original.
    if (whole.status == 0 && c.size_limit >= c.e.data.size()) {
      EXPECT_TRUE(streamed.data == c.e.data);
    }
  }
}

// A large payload is decoded in pieces on the workers: the members of a
// multi-member lzip stream (made by the lzip program), or ranges of stored
// data; with parity or without, into a sink that holds the data or one that
// takes it out of order.  The same outcome, data, count and messages as the
// whole-buffer decoding, for one worker and for several; the data held for
// a sink that takes it in order also with a memory budget that sends it
// through the temporary file, and with a temporary file that cannot be
// made or fills up.
TEST(DecodeEntryStream, PiecesOnTheWorkersAsInOrder) {
  SKIP_ON_WINDOWS("a program of the host run through sh");
  std::vector<uint8_t> data = text_bytes(1500000, 8);
  const std::vector<uint8_t> noise = ozarn_test::random_bytes(4000000, 8);
  data.insert(data.begin() + 500000, noise.begin(), noise.end());
  ozarn_test::TempDir dir;
  ozarn_test::write_file(dir / "in", data);
  auto r = ozarn_test::run_program("lzip", {"-0", "-b", "1MiB", "-c", dir / "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> members(r.out.begin(), r.out.end());
  ASSERT_GT(members.size(), 4u << 20);  // large enough to be decoded on the workers
  const BchCode* code = nullptr;  // what such a payload gets: the largest code of t = 8
  for (uint32_t id = 1; id <= ozarn::BCH_CODE_COUNT; ++id) {
    const BchCode* c = ozarn::bch_code_by_id(id);
    if (c->m == 22 && c->t == 8) code = c;
  }
  ASSERT_NE(code, nullptr);
  std::array<uint8_t, 32> digest{};
  ozarn::sha256(data.data(), data.size(), digest.data());
  const uint64_t word_bits = (ozarn::bch_data_bytes(*code) + ozarn::bch_parity_bytes(*code)) * 8;
  struct Case {
    const char* name;
    int level;
    bool parity;
    std::vector<uint64_t> flips;  // bits of the blob; from its end when negative
    bool bad_digest;
    bool at_once;  // decoded in pieces alone with several workers (else also in order)
  } cases[] = {
      {"members, intact", 6, true, {}, false, true},
      // The first flip is in the first member's magic, which the pieces are
      // found by before any codeword is decoded.
      {"members, errors in reach in several codewords", 6, true, {3, word_bits + 77, 5 * word_bits + 1000}, false,
       false},
      {"members, errors in reach past the first member's header", 6, true,
       {word_bits + 77, 5 * word_bits + 1000, 9 * word_bits + 3}, false, true},
      {"members, beyond reach in one codeword (t + 1: the candidates decide)", 6, true, {0, 1, 2, 3, 4, 5, 6, 7, 8},
       false, false},
      // In the last codeword's parity: the trailer itself reads intact.
      {"members, a trailer's member size", 6, true, {~uint64_t{0} - 3 * 8}, false, true},
      {"members without parity, intact", 6, false, {}, false, true},
      {"members without parity, one flipped bit", 6, false, {8 * 3000000 + 3}, false, false},
      {"stored, intact", 0, true, {}, false, true},
      {"stored, errors in reach at both ends", 0, true, {7, word_bits * 3 + 5, ~uint64_t{0} - 100}, false, true},
      {"stored, beyond reach in the last codeword", 0, true,
       {~uint64_t{0} - 10, ~uint64_t{0} - 20, ~uint64_t{0} - 30, ~uint64_t{0} - 40, ~uint64_t{0} - 50,
        ~uint64_t{0} - 60, ~uint64_t{0} - 70, ~uint64_t{0} - 80, ~uint64_t{0} - 90},
       false, false},
      {"stored without parity, intact", 0, false, {}, false, true},
      {"stored without parity, one flipped bit", 0, false, {8 * 5000000}, false, false},
      {"stored, wrong digest", 0, true, {}, true, false},
  };
  const unsigned saved = ozarn::worker_count();
  const ozarn::HeldBudget held = ozarn::held_budget();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& payload = c.level == 0 ? data : members;
    std::vector<uint8_t> blob = payload;
    if (c.parity) {
      blob.resize(static_cast<size_t>(ozarn::bch_protected_size(payload.size(), *code)));
      ASSERT_EQ(ozarn::bch_encode_blob(payload.data(), payload.size(), *code, blob.data()), blob.size());
    }
    for (uint64_t bit : c.flips) flip(blob, bit < (uint64_t{1} << 63) ? bit : blob.size() * 8 + bit);
    std::array<uint8_t, 32> d = digest;
    if (c.bad_digest) d[0] ^= 1;
    ozarn::EntryBlobInfo info;
    info.level = c.level;
    info.has_bch = c.parity;
    info.code_id = c.parity ? code->id : 0;
    info.digest = d.data();
    info.payload_size = payload.size();
    info.blob_size = blob.size();
    info.crc16 = ozarn::crc16(payload.data(), payload.size());
    info.size_limit = data.size();
    ozarn::set_worker_count(4);
    const Outcome whole = decode_whole(blob, info);
    enum Held { budget, through_file, no_tmpdir, file_fills_up };
    const SinkKind in_order = SinkKind::in_order, in_place = SinkKind::in_place, discarding = SinkKind::discarding;
    const struct {
      unsigned workers;
      SinkKind sink;
      Held held;
    } runs[] = {{1, in_order, budget},      {4, in_order, budget},      {4, in_place, budget},
                {4, in_order, through_file}, {4, in_order, no_tmpdir},   {4, in_order, file_fills_up},
                {4, discarding, budget},    {4, discarding, through_file}, {4, discarding, file_fills_up}};
    for (const auto& run : runs) {
      SCOPED_TRACE(std::to_string(run.workers) + " workers, sink " + std::to_string(static_cast<int>(run.sink)) +
                   ", held " + std::to_string(run.held));
      ozarn::set_worker_count(run.workers);
      // 4 KiB pieces, two of them in memory: the members (1 MiB of data
      // each) go through the file.
      if (run.held != budget) ozarn::set_held_budget({4096, 2});
      std::optional<ozarn_test::TmpdirSetting> tmp;
      if (run.held == no_tmpdir) tmp.emplace((dir / "missing").c_str());
      std::optional<ozarn_test::FileSizeLimit> limit;
      if (run.held == file_fills_up) limit.emplace(300000);
      const Outcome streamed = decode_streamed(blob, info, run.sink, &whole.data);
      limit.reset();
      tmp.reset();
      ozarn::set_held_budget(held);
      EXPECT_EQ(streamed.status, whole.status);
      EXPECT_EQ(streamed.corrected, whole.corrected);
      EXPECT_EQ(streamed.err, whole.err);
      EXPECT_TRUE(streamed.data == whole.data);
      // Held data that went wrong on its way through the store would only
      // show as a decoding in order.
      EXPECT_EQ(streamed.read_in_order, run.workers == 1 || !c.at_once);
    }
    if (c.flips.size() < 9 && !c.bad_digest && (c.parity || c.flips.empty())) {
      EXPECT_EQ(whole.status, 0);
      EXPECT_TRUE(whole.data == data);
    }
  }
  ozarn::set_worker_count(saved);
}

// Returns the first code with this field degree and strength, or null when the catalogue has none.
// The caller below dereferences the result at once, so it must ask for a pair that exists.
const BchCode* code_with(int m, int t) {
  for (uint32_t id = 1; id <= ozarn::BCH_CODE_COUNT; ++id) {
    const BchCode* c = ozarn::bch_code_by_id(id);
    if (c->m == m && c->t == t) return c;
  }
  return nullptr;
}

TEST(DecodeEntryStream, CandidatesOfEveryPairOfErrorsInOneCodeword) {
  // Two errors in one codeword of the t = 1 code of GF(2^7) are beyond the
  // code; the candidates sometimes find the data again.  Stored and lzip
  // payloads, the damaged codeword first or in the middle.
  ozarn::EncodeOptions o;
  o.pinned = code_with(7, 1);
  const uint64_t k = ozarn::bch_data_bytes(*o.pinned), p = ozarn::bch_parity_bytes(*o.pinned);
  // Counts the parity in bits, not in whole bytes, so padding is never flipped. Here 15 data bytes
  // and 7 parity bits make 127 positions, while codewords start 128 bits apart.
  const uint64_t n = 8 * k + o.pinned->parity_bits;
  struct Case {
    const char* name;
    Encoded e;
    // Index of the damaged codeword, counted from 0.
    uint64_t word;
  } cases[] = {{"stored, middle codeword", encoded(3 * k, false, 0, o), 1},
               {"lzip, first codeword", encoded(3000, true, 6, o), 0},
               {"lzip, middle codeword", encoded(3000, true, 6, o), 5}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozarn::EntryBlobInfo info;
    info.level = c.e.whole.ep.level_used;
    info.has_bch = true;
    info.code_id = o.pinned->id;
    info.digest = c.e.whole.ep.digest.data();
    info.payload_size = c.e.whole.ep.payload.size();
    info.blob_size = c.e.whole.blob.size();
    info.crc16 = c.e.whole.ep.crc16;
    int rescued = 0, lost = 0;
    // a takes every third position and b every later one. As b is greater than a, the two flips
    // never cancel out; with n = 127 this makes 2709 pairs for each case.
    for (uint64_t a = 0; a < n; a += 3) {
      for (uint64_t b = a + 1; b < n; ++b) {
        std::vector<uint8_t> bad = c.e.whole.blob;
        flip(bad, c.word * (k + p) * 8 + a);
        flip(bad, c.word * (k + p) * 8 + b);
        Outcome whole = decode_whole(bad, info);
        Outcome streamed = decode_streamed(bad, info);
        // ASSERT stops at the first pair that differs, where EXPECT could report thousands of
        // them.
        ASSERT_EQ(streamed.status, whole.status) << a << "," << b;
        ASSERT_EQ(streamed.err, whole.err) << a << "," << b;
        ASSERT_EQ(streamed.corrected, whole.corrected) << a << "," << b;
        ASSERT_TRUE(streamed.data == whole.data) << a << "," << b;
        (whole.status == 0 ? rescued : lost)++;
      }
    }
    // Both outcomes must occur, otherwise the loop would have compared the decoders on acceptances
    // alone or on rejections alone.
    EXPECT_GT(rescued, 0);
    EXPECT_GT(lost, 0);
  }
}

TEST(DecodeEntryStream, ABlobThatEndsEarlyIsAReadFailure) {
  Encoded e = encoded(100000, false, 0, ozarn::EncodeOptions{});
  // The source lacks the last ten bytes while info below still announces the full blob size.
  // Running out of bytes has to be told apart from damaged ones, which would be reported as
  // corrupt.
  std::vector<uint8_t> cut(e.whole.blob.begin(), e.whole.blob.end() - 10);
  ozarn::EntryBlobInfo info;
  info.has_bch = true;
  info.code_id = e.whole.ep.code->id;
  info.digest = e.whole.ep.digest.data();
  info.payload_size = e.whole.ep.payload.size();
  info.blob_size = e.whole.blob.size();
  info.crc16 = e.whole.ep.crc16;
  VectorSource src(cut, 4096);
  VectorSink sink;
  EXPECT_EQ(ozarn::decode_entry_stream(src, info, sink, nullptr, nullptr), ozarn::StreamDecodeStatus::read_failed);
}

// What a progress line shows of one streamed entry while it runs, as seen
// at each read of its input and write of its output: the entry's bytes
// read in order (blob bytes decoding, file bytes encoding) up to all of
// them, never more however often they are read (candidates, a fallback
// after the pieces on the workers, a second reading that stores), and
// nothing once it is through.
struct Sampler {
  std::atomic<int64_t> most{0}, least{INT64_MAX};
  void note() {
    const int64_t now = ozarn::progress_partial();
    for (int64_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    for (int64_t m = least.load(); now < m && !least.compare_exchange_weak(m, now);) {
    }
  }
};

class SamplingSink : public VectorSink {
 public:
  explicit SamplingSink(Sampler& s) : s_(s) {}
  int write(const uint8_t* p, size_t n) override {
    s_.note();
    return VectorSink::write(p, n);
  }

 private:
  Sampler& s_;
};

class SamplingSource : public VectorSource {
 public:
  SamplingSource(std::vector<uint8_t> bytes, size_t step, Sampler& s) : VectorSource(std::move(bytes), step), s_(s) {}
  int64_t read(uint8_t* buf, size_t n) override {
    s_.note();
    return VectorSource::read(buf, n);
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    s_.note();
    return VectorSource::read_at(offset, buf, n);
  }

 private:
  Sampler& s_;
};

TEST(StreamProgress, AnEntryShowsItsBytesOnceAndGivesThemBack) {
  SKIP_ON_WINDOWS("a progress line on a pseudo-terminal");
  ozarn::EncodeOptions t8;
  const uint64_t k80 = ozarn::bch_data_bytes(*ozarn::bch_code_by_id(80));
  const uint64_t cw2 = (k80 + ozarn::bch_parity_bytes(*ozarn::bch_code_by_id(80))) * 8;
  const Encoded stored = encoded(3 * k80 - 5, false, 0, t8);
  const Encoded packed = encoded(2000000, true, 6, t8);
  const Encoded large = encoded(5000000, false, 0, t8);  // decoded in pieces on the workers
  struct Case {
    const char* name;
    const Encoded& e;
    std::vector<uint64_t> flips;
    int crc_delta;
    unsigned workers;
    bool whole;  // read through in order: the line reaches the entry's end
  } cases[] = {
      {"stored, intact", stored, {}, 0, 1, true},
      {"compressed, intact", packed, {}, 0, 1, true},
      {"beyond reach in one codeword: candidates", stored, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 1, true},
      {"wrong CRC-16: candidates from a second reading", stored, {5, cw2 + 5}, 1, 1, true},
      {"pieces on the workers, intact", large, {}, 0, 4, false},
      {"pieces on the workers, beyond reach: in order after them", large, {8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 4,
       true},
  };
  const unsigned saved = ozarn::worker_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozarn::set_worker_count(c.workers);
    std::vector<uint8_t> blob = c.e.whole.blob;
    for (uint64_t bit : c.flips) flip(blob, bit);
    ozarn::EntryBlobInfo info;
    info.level = c.e.whole.ep.level_used;
    info.has_bch = true;
    info.code_id = c.e.whole.ep.code->id;
    info.digest = c.e.whole.ep.digest.data();
    info.payload_size = c.e.whole.ep.payload.size();
    info.blob_size = blob.size();
    info.crc16 = static_cast<uint16_t>(c.e.whole.ep.crc16 + c.crc_delta);
    const Outcome whole = decode_whole(blob, info);
    ozarn_test::ErrorOnTerminal terminal;
    ozarn::Progress line(uint64_t{1} << 40);
    Sampler seen;
    SamplingSink sink(seen);
    {
      SamplingSource blob_src(blob, 99991, seen);
      ozarn::ProgressSource src(blob_src, blob.size());
      uint64_t size = 0;
      const ozarn::StreamDecodeStatus r = ozarn::decode_entry_stream(src, info, sink, nullptr, &size);
      seen.note();  // what stays noted until the source goes
      EXPECT_EQ(r == ozarn::StreamDecodeStatus::ok, whole.status == 0);
      if (r == ozarn::StreamDecodeStatus::ok) {
        EXPECT_TRUE(sink.bytes == whole.data);
      }
      EXPECT_GE(blob_src.rewinds, c.crc_delta ? 1 : 0);
    }
    EXPECT_GT(seen.most.load(), 0);
    EXPECT_LE(seen.most.load(), static_cast<int64_t>(blob.size()));
    if (c.whole) {
      EXPECT_EQ(seen.most.load(), static_cast<int64_t>(blob.size()));
    }
    EXPECT_GE(seen.least.load(), 0);
    EXPECT_EQ(ozarn::progress_partial(), 0);
  }
  ozarn::set_worker_count(saved);
}

TEST(StreamProgress, AFileShowsItsBytesReadOnceAndGivesThemBack) {
  SKIP_ON_WINDOWS("a progress line on a pseudo-terminal");
  const std::vector<uint8_t> text = text_bytes(1200000, 3);
  const std::vector<uint8_t> noise = ozarn_test::random_bytes(1200000, 3);
  const std::vector<uint8_t> members((uint64_t{32} << 20) + 5000, 0);  // two members at -1
  struct Case {
    const char* name;
    const std::vector<uint8_t>& data;
    int level;
    unsigned workers;
    int rewinds;  // readings after the first
  } cases[] = {
      {"stored", text, 0, 1, 0},
      {"compressed", text, 6, 1, 0},
      {"incompressible: stored from a second reading", noise, 6, 1, 1},
      {"members compressed on the workers", members, 1, 4, 0},
  };
  const unsigned saved = ozarn::worker_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozarn::set_worker_count(c.workers);
    ozarn_test::ErrorOnTerminal terminal;
    ozarn::Progress line(uint64_t{1} << 40);
    Sampler seen;
    SamplingSink sink(seen);
    {
      SamplingSource file(c.data, 65536, seen);
      ozarn::ProgressSource src(file, c.data.size());
      ozarn::StreamedEntry s;
      ASSERT_EQ(ozarn::encode_entry_stream(src, c.data.size(), c.level, ozarn::EncodeOptions{}, sink, s),
                ozarn::StreamEncodeStatus::ok);
      EXPECT_TRUE(sink.bytes == encode_whole(c.data, c.level, ozarn::EncodeOptions{}).blob);
      EXPECT_EQ(file.rewinds, c.rewinds);
    }
    EXPECT_EQ(seen.most.load(), static_cast<int64_t>(c.data.size()));
    EXPECT_GE(seen.least.load(), 0);
    EXPECT_EQ(ozarn::progress_partial(), 0);
  }
  ozarn::set_worker_count(saved);
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  std::vector<uint8_t> data = ozarn_test::random_bytes(1000, 1);
  // SHA-256 works on blocks of 64 bytes, so 63, 64 and 65 leave a block unfilled, fill it exactly
  // and run over it. A step of 1000 passes all the data at once.
  for (size_t step : {1, 63, 64, 65, 200, 1000}) {
    ozarn::Sha256 sha;
    // The last piece may be shorter: with a step of 63, fifteen pieces cover 945 bytes and 55
    // remain.
    for (size_t pos = 0; pos < data.size(); pos += step) sha.update(data.data() + pos, std::min(step, data.size() - pos));
    uint8_t a[32], b[32];
    sha.final(a);
    ozarn::sha256(data.data(), data.size(), b);
    EXPECT_EQ(std::memcmp(a, b, 32), 0) << step;
  }
  // FIPS 180-4 check value of "abc".
  ozarn::Sha256 abc;
  // The length of 3 leaves out the terminating zero of the literal, which would change the digest.
  abc.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t d[32];
  abc.final(d);
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
