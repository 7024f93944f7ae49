// Entry encoding against independent references: the real lzip tool for
// members, bitwise CRC-16 and a separate SHA-256 for the checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "bch/catalogue.h"
#include "common/workers.h"
#include "pipeline/entry_encode.h"
#include "support/archive_check.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using ozarn_test::lzip_decompress;
using ozarn_test::random_bytes;
using ozarn_test::ref_crc16;
using ozarn_test::ref_sha256;

// Builds repeatable text: the seed alone decides the word sequence, so two calls with the same
// arguments give equal bytes, and the eight-word vocabulary makes the result highly compressible.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "codeword ", "parity ", "the ", "of ", "and\n", "bit "};
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 18 of the generator's state, because the low bits of such a generator
    // modulo 2^32 repeat quickly; the lowest three would cycle every 8 steps.
    const char* w = words[(x >> 16) % 8];
    v.insert(v.end(), w, w + std::char_traits<char>::length(w));
  }
  // The last word may run past n, so the surplus is cut off; with n = 0 the loop never runs and
  // the result is empty.
  v.resize(n);
  return v;
}

// Dictionary size coded in byte 5 of an lzip header.
uint32_t lzip_dictionary_size(const std::vector<uint8_t>& m) {
  // The low five bits are the exponent of a power of two, and the top three say how many
  // sixteenths of it to take off. For 3 << 19 the byte is 0x95: 2^21 - 4 * 2^17 = 1572864.
  uint32_t ds = 1u << (m[5] & 0x1f);
  return ds - (ds / 16) * ((m[5] >> 5) & 7);
}

TEST(LzCompress, EveryLevelMakesOneMemberThatLzipRestores) {
  SKIP_ON_WINDOWS("the host's lzip");
  // Both tables are indexed by level; entry 0 is a filler, since level 0 makes no member.
  const uint32_t dict[10] = {0, 1u << 20, 3u << 19, 1u << 21, 3u << 20, 1u << 22, 1u << 23, 1u << 24, 3u << 23, 1u << 25};
  const int match[10] = {0, 16, 20, 24, 32, 32, 32, 32, 32, 32};
  std::vector<uint8_t> data = text_bytes(200000, 7);
  for (int level = 1; level <= 9; ++level) {
    EXPECT_EQ(COMPRESSION_LEVELS[level].dictionary_size, dict[level]);
    EXPECT_EQ(COMPRESSION_LEVELS[level].match_len_limit, match[level]);
    std::vector<uint8_t> member;
    ASSERT_EQ(lz_compress(data.data(), data.size(), level, member), 0) << level;
    // An lzip header takes 6 bytes and the trailer 20, so this also keeps the reads of the magic
    // and of byte 5 in range.
    ASSERT_GE(member.size(), 26u);
    EXPECT_EQ(std::string(member.begin(), member.begin() + 4), "LZIP");
    EXPECT_EQ(lzip_dictionary_size(member), dict[level]) << level;
    std::vector<uint8_t> back;
    ASSERT_TRUE(lzip_decompress(member, back)) << level;
    EXPECT_EQ(back, data) << level;
  }
  std::vector<uint8_t> member;
  EXPECT_EQ(lz_compress(data.data(), data.size(), 0, member), -1);
  EXPECT_EQ(lz_compress(data.data(), data.size(), 10, member), -1);
}

TEST(LzCompress, MemberDoesNotDependOnWhatWasCompressedBefore) {
  SKIP_ON_WINDOWS("the host's lzip");
  // Encoders are reused within a thread; a member must come out the same
  // as from a thread that never compressed anything, also after a member
  // was given up half-way.
  std::vector<uint8_t> a = text_bytes(300000, 1), b = text_bytes(50000, 2), noise = random_bytes(200000, 3);
  std::vector<uint8_t> fresh, member, scratch;
  // The new thread has no earlier compression behind it, and join() makes fresh complete before it
  // is compared.
  std::thread([&] { ASSERT_EQ(lz_compress(b.data(), b.size(), 6, fresh), 0); }).join();
  // Longer and different text goes first on this thread, so state left over from it would show in
  // the next member.
  ASSERT_EQ(lz_compress(a.data(), a.size(), 6, scratch), 0);
  ASSERT_EQ(lz_compress(b.data(), b.size(), 6, member), 0);
  EXPECT_EQ(member, fresh);
  // The last argument caps the member's size. Random bytes do not shrink, so the cap is hit: the
  // result is 1, distinct from the -1 for a bad level, and the output is left empty.
  EXPECT_EQ(lz_compress(noise.data(), noise.size(), 6, scratch, noise.size()), 1);
  EXPECT_TRUE(scratch.empty());
  ASSERT_EQ(lz_compress(b.data(), b.size(), 6, member), 0);
  EXPECT_EQ(member, fresh);
}

struct PayloadCase {
  const char* name;
  std::vector<uint8_t> data;
  int level;
  int t;
  int pinned;         // code id or 0
  int level_used;
  // -1 means that the id depends on the compressed size, which is not known beforehand; the test
  // then compares with bch_pick_code.
  int code_id;        // expected, 0 = none
  bool compressed;
};

// Reads eight bytes, least significant first, on a host of either byte order; p must have all
// eight. Bytes 01 02 followed by zeros give 0x0201 = 513.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(LzCompressPayload, LargePayloadsBecomeMembersOfTheSplitSize) {
  SKIP_ON_WINDOWS("the host's lzip");
  // One member up to twice the dictionary, at least 32 MiB; above it members
  // of twice the dictionary, at least 16 MiB.
  const uint64_t MiB = 1 << 20;
  // The dictionary outgrows the 32 MiB floor only at the top: level 8 has 24 MiB, hence 48, and
  // level 9 has 32 MiB, hence 64.
  const uint64_t one[10] = {0, 32 * MiB, 32 * MiB, 32 * MiB, 32 * MiB, 32 * MiB, 32 * MiB, 32 * MiB, 48 * MiB, 64 * MiB};
  const uint64_t split[10] = {0, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 32 * MiB, 48 * MiB, 64 * MiB};
  for (int level = 1; level <= 9; ++level) {
    EXPECT_EQ(lz_one_member_limit(level), one[level]) << level;
    // The limit is inclusive: a payload of exactly that size stays whole, and one byte more
    // switches to the split size.
    EXPECT_EQ(lz_member_split_size(level, one[level]), one[level]) << level;
    EXPECT_EQ(lz_member_split_size(level, 0), one[level]) << level;
    EXPECT_EQ(lz_member_split_size(level, one[level] + 1), split[level]) << level;
    EXPECT_EQ(lz_member_split_size(level, uint64_t{1} << 40), split[level]) << level;
  }
  EXPECT_EQ(lz_one_member_limit(0), UINT64_MAX);
  EXPECT_EQ(lz_member_split_size(0, 1000), UINT64_MAX);

  // Text repeated within the dictionary compresses fast even at this size.
  std::vector<uint8_t> data = text_bytes(32 * MiB + 300000, 3);
  for (size_t i = 65536; i < data.size(); ++i) data[i] = data[i % 65536];
  const unsigned saved = worker_count();

  // Up to the one-member limit: one member, made on one worker.
  set_worker_count(1);
  std::vector<uint8_t> whole;
  ASSERT_EQ(lz_compress_payload(data.data(), 32 * MiB, 1, whole), 0);
  ASSERT_GT(whole.size(), 26u);
  // An lzip trailer ends with the data size and then the member size, eight bytes each. The member
  // size equals the whole output only if there is a single member.
  EXPECT_EQ(le64(&whole[whole.size() - 8]), whole.size());
  EXPECT_EQ(le64(&whole[whole.size() - 16]), 32 * MiB);

  // Above it, on three workers: members of 16 MiB, 16 MiB and the rest, each
  // the member of its piece alone; lzip restores the whole.
  set_worker_count(3);
  std::vector<uint8_t> stream;
  ASSERT_EQ(lz_compress_payload(data.data(), data.size(), 1, stream), 0);
  set_worker_count(saved);
  std::vector<uint8_t> pieces;
  // The size of 32 MiB + 300000 gives offsets 0, 16 MiB and 32 MiB, and the last piece is 300000
  // bytes.
  for (uint64_t off = 0; off < data.size(); off += 16 * MiB) {
    std::vector<uint8_t> m;
    ASSERT_EQ(lz_compress(data.data() + off, std::min<uint64_t>(16 * MiB, data.size() - off), 1, m), 0);
    pieces.insert(pieces.end(), m.begin(), m.end());
  }
  EXPECT_TRUE(stream == pieces);
  std::vector<uint8_t> back;
  ASSERT_TRUE(lzip_decompress(stream, back));
  EXPECT_TRUE(back == data);
}

TEST(EncodeEntryPayload, LevelCodeAndChecksumsFollowThePayload) {
  SKIP_ON_WINDOWS("the host's lzip");
  std::vector<uint8_t> text = text_bytes(100000, 5);
  std::vector<uint8_t> noise = random_bytes(3000, 9);
  // With m = 22 and t = 8 a codeword has 2^22 - 1 = 4194303 bits, 176 of them parity; the other
  // 4194127 hold 524265 whole bytes. The same sum for m = 20 gives the 131051 used below.
  std::vector<uint8_t> big_noise = random_bytes(524266, 11);  // one byte over one t = 8 codeword
  std::vector<PayloadCase> cases = {
      {"empty_level6", {}, 6, 8, 0, 0, 11, false},
      {"empty_t1", {}, 6, 1, 0, 0, 1, false},
      {"empty_t32", {}, 6, 32, 0, 0, 22, false},
      {"text_level6", text, 6, 8, 0, 6, -1, true},
      {"text_level0_stored", text, 0, 8, 0, 0, 68, false},
      {"noise_level9_stored", noise, 9, 8, 0, 0, 38, false},
      {"text_t0_no_code", text, 3, 0, 0, 3, 0, true},
      {"pinned_overrides_t0", text, 0, 0, 58, 0, 58, false},
      {"pinned_overrides_t", noise, 6, 32, 1, 0, 1, false},
      {"too_big_for_one_codeword", big_noise, 0, 8, 0, 0, 80, false},
      {"largest_of_m20", std::vector<uint8_t>(big_noise.begin(), big_noise.begin() + 131051), 0, 8, 0, 0, 68, false},
      {"one_over_m20", std::vector<uint8_t>(big_noise.begin(), big_noise.begin() + 131052), 0, 8, 0, 0, 74, false},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeOptions opt;
    opt.t = c.t;
    // A null pinned code leaves the choice to t; a pinned one wins even over t = 0, which
    // otherwise means no code.
    opt.pinned = c.pinned ? bch_code_by_id(static_cast<uint32_t>(c.pinned)) : nullptr;
    EntryPayload ep;
    ASSERT_EQ(encode_entry_payload(c.data.data(), c.data.size(), c.level, opt, ep), 0);
    EXPECT_EQ(ep.level_used, c.level_used);
    // The digest covers the original data, while the CRC-16 covers the payload, so the two see
    // different bytes once an entry is compressed.
    EXPECT_EQ(ep.digest, ref_sha256(c.data.data(), c.data.size()));
    EXPECT_EQ(ep.crc16, ref_crc16(ep.payload.data(), ep.payload.size()));
    if (c.compressed) {
      EXPECT_LT(ep.payload.size(), c.data.size());
      std::vector<uint8_t> back;
      ASSERT_TRUE(lzip_decompress(ep.payload, back));
      EXPECT_EQ(back, c.data);
    } else {
      EXPECT_EQ(ep.payload, c.data);
    }
    if (c.code_id == 0) {
      EXPECT_EQ(ep.code, nullptr);
    } else if (c.code_id > 0) {
      ASSERT_NE(ep.code, nullptr);
      EXPECT_EQ(ep.code->id, c.code_id);
    } else {
      ASSERT_NE(ep.code, nullptr);
      // The code is picked for the payload's size after compression, not for the size of the data.
      EXPECT_EQ(ep.code, bch_pick_code(ep.payload.size(), c.t));
    }
  }
}

TEST(EncodeEntryPayload, StoredDataBecomesThePayloadWithoutACopy) {
  std::vector<uint8_t> noise = random_bytes(1 << 20, 4);
  std::vector<uint8_t> copy = noise;
  // The address and a copy are taken before the move, since noise can no longer be relied on for
  // its contents afterwards.
  const uint8_t* where = noise.data();
  EncodeOptions opt;
  EntryPayload ep;
  ASSERT_EQ(encode_entry_payload(std::move(noise), 6, opt, ep), 0);
  EXPECT_EQ(ep.level_used, 0);
  EXPECT_EQ(ep.payload.data(), where);
  EXPECT_EQ(ep.payload, copy);
  EXPECT_EQ(ep.digest, ref_sha256(copy.data(), copy.size()));
}

TEST(EncodeEntryPayload, MissingFallbackCodeFails) {
  EncodeOptions opt;
  opt.t = 3;  // no code has t = 3
  EntryPayload ep;
  std::vector<uint8_t> d(10, 1);
  // The failure must be reported as -1, because a null code with result 0 is what an entry without
  // parity gives.
  EXPECT_EQ(encode_entry_payload(d.data(), d.size(), 0, opt, ep), -1);
}

}  // namespace
