// The parity register: byte table, word-sliced feeding, remainder and
// evaluation, each checked against the bit-at-a-time reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bch/catalogue.h"
#include "bch/gf.h"
#include "bch/register_paths.h"
#include "support/bch_reference.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

const BchCode& code(uint32_t id) { return *bch_code_by_id(id); }

// Data lengths that exercise the word loop, its byte tail and the codeword
// limits: 0, 1, around 8 and 64, k and k + 1 for the small codes, and a few
// random lengths.
std::vector<uint64_t> lengths_for(const BchCode& c, std::mt19937& rng) {
  std::vector<uint64_t> v = {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100};
  const uint64_t k = bch_data_bytes(c);
  if (k <= 2048) {
    v.push_back(k - 1);
    v.push_back(k);
    v.push_back(k + 1);
  }
  // Around the length where the carry-less paths take over, and whole and
  // partial 32-byte fold blocks after it.
  const int words = (c.parity_bits + 63) / 64;
  const uint64_t fold_min = 8 * ((words + 3) / 4 * 4 + 4) + 256;
  for (uint64_t extra : {0, 1, 31, 32, 33, 100}) {
    v.push_back(fold_min + extra);
    if (extra == 1) v.push_back(fold_min - 1);
  }
  for (int i = 0; i < 3; ++i) v.push_back(rng() % std::min<uint64_t>(k + 2, 1500));
  v.erase(std::remove_if(v.begin(), v.end(), [&](uint64_t len) { return len > k + 1; }), v.end());
  return v;
}

// The encoder once per feeding path this processor offers (the portable
// slicing path first), each copy restricted to that path.
std::vector<std::pair<std::string, BchEncoder>> every_path(const BchCode& c) {
  auto enc = bch_encoder_new(c);
  std::vector<std::pair<std::string, BchEncoder>> v;
  for (const BchFeedPath& path : bch_feed_paths(*enc)) {
    v.emplace_back(path.name, *enc);
    v.back().second.feed = path.feed;
  }
  bool offered = false;
  for (const auto& path : v) offered = offered || path.second.feed == enc->feed;
  EXPECT_TRUE(offered);
  return v;
}

TEST(BchEncoder, LayoutOfTheSmallestCode) {
  auto enc = bch_encoder_new(code(1));
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->code, bch_code_by_id(1));
  EXPECT_EQ(enc->parity_bits, 7);
  EXPECT_EQ(enc->parity_bytes, 1);
  // 0xef without its x^7 term, g6 in the top bit: 1101111 then a zero pad bit.
  EXPECT_EQ(enc->generator[0], 0xde);
  for (int i = 1; i < BCH_GENERATOR_REGISTER_BYTES; ++i) EXPECT_EQ(enc->generator[i], 0);
  ASSERT_EQ(enc->table.size(), 256u);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(enc->table[v] & 1, 0) << v;
  EXPECT_EQ(enc->table[1], 0xde);  // x^7 mod g
  bch_encoder_free(enc);
  EXPECT_EQ(enc, nullptr);
}

TEST(BchEncoder, RemainderCheckValue) {
  auto enc = bch_encoder_new(code(1));
  ASSERT_NE(enc, nullptr);
  uint8_t word[4] = {0x61, 0x62, 0x63, 0x46};
  uint8_t out[1] = {0xff};
  bch_remainder(word, 3, word + 3, *enc, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(bch_is_codeword(word, 3, word + 3, *enc));
  for (int bit = 0; bit < 32; ++bit) {
    uint8_t w[4];
    std::memcpy(w, word, 4);
    w[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    uint8_t parity_copy = w[3];  // the same check with parity held apart
    bch_remainder(w, 3, &parity_copy, *enc, out);
    const bool used = bit < 31;  // bit 31 is the padding bit of the parity byte
    EXPECT_EQ(out[0] != 0, used) << bit;
    EXPECT_EQ(bch_is_codeword(w, 3, w + 3, *enc), !used) << bit;
    EXPECT_EQ(out[0], ref_remainder(code(1), w, 3, w + 3)[0]) << bit;
  }
}

// Every feeding path against the reference, for all codes: the table entry
// definitions, bch_shift_byte, bch_shift_bit, bch_parity, bch_remainder and
// bch_is_codeword, with data and parity apart and adjacent.
TEST(BchEncoder, FastPathsMatchTheBitwiseRegisterForEveryCode) {
  std::mt19937 rng(20261222);
  for (uint32_t id = 1; id <= BCH_CODE_COUNT; ++id) {
    const BchCode& c = code(id);
    SCOPED_TRACE("id " + std::to_string(id));
    const auto paths = every_path(c);
    const BchEncoder& enc = paths[0].second;
    const int pb = enc.parity_bytes;
    ASSERT_EQ(pb, static_cast<int>(bch_parity_bytes(c)));

    // The byte table and the byte and bit steps of the definition.
    for (int v : {0x01, 0x80, 0xff, static_cast<int>(rng() & 0xff)}) {
      const uint8_t byte = static_cast<uint8_t>(v);
      EXPECT_EQ(std::vector<uint8_t>(enc.table.begin() + v * pb, enc.table.begin() + (v + 1) * pb),
                ref_parity(c, &byte, 1));
    }
    for (uint64_t len : {1, 9, 40}) {
      const std::vector<uint8_t> d = random_bytes(len, rng());
      const std::vector<uint8_t> ref_p = ref_parity(c, d.data(), len);
      std::vector<uint8_t> reg(pb, 0), bits(pb, 0);
      for (uint64_t i = 0; i < len; ++i) bch_shift_byte(reg.data(), d[i], enc);
      for (uint64_t i = 0; i < 8 * len; ++i) bch_shift_bit(bits.data(), ref_bit(d.data(), i), enc.generator, pb);
      EXPECT_EQ(reg, ref_p) << "len " << len;
      EXPECT_EQ(bits, ref_p) << "len " << len;
    }

    for (uint64_t len : lengths_for(c, rng)) {
      const std::vector<uint8_t> data = random_bytes(len + pb, rng());
      const uint8_t* d = data.data();
      const std::vector<uint8_t> ref_p = ref_parity(c, d, len);
      const std::vector<uint8_t> ref_r = ref_remainder(c, d, len, d + len);
      std::vector<uint8_t> clean(data);  // data with its own parity; padding bits disturbed
      std::memcpy(clean.data() + len, ref_p.data(), pb);
      if (c.parity_bits % 8) clean[len + pb - 1] ^= static_cast<uint8_t>(1u << (rng() % (8 - c.parity_bits % 8)));
      std::vector<uint8_t> dirty(clean);
      if (len > 0) dirty[rng() % len] ^= static_cast<uint8_t>(1u << (rng() % 8));

      for (const auto& [path, e] : paths) {
        SCOPED_TRACE(path + " len " + std::to_string(len));
        std::vector<uint8_t> parity(pb, 0xaa);
        bch_parity(d, len, e, parity.data());
        ASSERT_EQ(parity, ref_p);
        std::vector<uint8_t> codeword(len + pb, 0xaa);
        bch_encode_into(d, len, e, codeword.data());
        EXPECT_TRUE(std::equal(d, d + len, codeword.begin()));
        EXPECT_TRUE(std::equal(ref_p.begin(), ref_p.end(), codeword.begin() + len));
        std::vector<uint8_t> in_place(d, d + len + pb);
        bch_encode_into(in_place.data(), len, e, in_place.data());
        EXPECT_EQ(in_place, codeword);

        // A random trailer as received parity, adjacent and held apart.
        std::vector<uint8_t> out(pb, 0xaa);
        bch_remainder(d, len, d + len, e, out.data());
        EXPECT_EQ(out, ref_r);
        const std::vector<uint8_t> apart(d + len, d + len + pb);
        bch_remainder(d, len, apart.data(), e, out.data());
        EXPECT_EQ(out, ref_r);
        EXPECT_EQ(bch_is_codeword(d, len, d + len, e), ref_r == std::vector<uint8_t>(pb, 0));

        EXPECT_TRUE(bch_is_codeword(clean.data(), len, clean.data() + len, e));
        bch_remainder(clean.data(), len, clean.data() + len, e, out.data());
        EXPECT_EQ(out, std::vector<uint8_t>(pb, 0));
        if (len > 0) {
          EXPECT_FALSE(bch_is_codeword(dirty.data(), len, dirty.data() + len, e));
        }
      }
    }
  }
}

TEST(BchEncoder, EvalRemainderMatchesHornerReference) {
  std::mt19937 rng(7);
  for (uint32_t id : {1u, 2u, 11u, 22u, 41u, 46u, 58u, 80u, 82u}) {
    const BchCode& c = code(id);
    const uint32_t poly = bch_primitive_poly(c.m);
    const std::vector<uint8_t> bits = random_bytes(96, rng());
    for (int nbits : {1, 7, 8, 9, 13, 16, 17, 64, 100, int{c.parity_bits}}) {
      for (uint32_t x : {0u, 1u, 2u, static_cast<uint32_t>(rng() & c.n), c.n}) {
        EXPECT_EQ(bch_eval_remainder(bits.data(), nbits, x, poly, c.m), ref_eval(bits.data(), nbits, x, poly, c.m))
            << id << " " << nbits << " " << x;
      }
      EXPECT_EQ(bch_eval_remainder(bits.data(), nbits, 0, poly, c.m),
                static_cast<uint32_t>(ref_bit(bits.data(), nbits - 1)));
    }
  }
}

// The remainder evaluated at a root alpha^j of g equals alpha^(j·parity_bits)
// times the received word evaluated there (x^P·c(x) mod g agrees with x^P·c(x)
// at every root of g).
TEST(BchEncoder, RemainderAgreesWithTheWordAtTheRoots) {
  std::mt19937 rng(99);
  for (uint32_t id : {2u, 11u, 22u, 28u, 46u, 80u}) {
    const BchCode& c = code(id);
    const uint32_t poly = bch_primitive_poly(c.m);
    const BchEncoder* enc = bch_encoder_for(c);
    ASSERT_NE(enc, nullptr);
    const uint64_t len = 40;
    std::vector<uint8_t> word = random_bytes(len + enc->parity_bytes, rng());
    std::vector<uint8_t> rem(enc->parity_bytes);
    bch_remainder(word.data(), len, word.data() + len, *enc, rem.data());
    const uint64_t nbits = 8 * len + c.parity_bits;
    for (int j = 1; j <= 2 * c.t; ++j) {
      const uint32_t x = ref_gf_pow(2, j, poly, c.m);
      const uint32_t lhs = bch_eval_remainder(rem.data(), c.parity_bits, x, poly, c.m);
      const uint32_t rhs =
          ref_gf_mul(ref_gf_pow(x, c.parity_bits, poly, c.m), ref_eval(word.data(), nbits, x, poly, c.m), poly, c.m);
      EXPECT_EQ(lhs, rhs) << id << " j " << j;
    }
  }
}

TEST(BchEncoder, CachedEncoderIsSharedAndEqualToAFreshOne) {
  for (uint32_t id : {1u, 17u, 80u, 82u}) {
    const BchEncoder* a = bch_encoder_for(code(id));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, bch_encoder_for(code(id)));
    EXPECT_EQ(a->code, bch_code_by_id(id));
    auto fresh = bch_encoder_new(code(id));
    EXPECT_EQ(a->table, fresh->table);
    EXPECT_EQ(a->slices, fresh->slices);
    EXPECT_EQ(std::memcmp(a->generator, fresh->generator, sizeof a->generator), 0);
  }
  // Only catalogue rows (or exact copies) get an encoder: a made-up row would
  // read its generator from anywhere in the pool.
  BchCode copy = code(5);
  EXPECT_EQ(bch_encoder_for(copy), bch_encoder_for(code(5)));
  EXPECT_NE(bch_encoder_new(copy), nullptr);
  for (int field = 0; field < 5; ++field) {
    BchCode fake = code(5);
    if (field == 0) fake.t = 3;
    if (field == 1) fake.id = 0;
    if (field == 2) fake.parity_bits = 700;
    if (field == 3) fake.generator_offset = 1600;
    if (field == 4) fake.m = 22;
    EXPECT_EQ(bch_encoder_for(fake), nullptr) << field;
    EXPECT_EQ(bch_encoder_new(fake), nullptr) << field;
  }

  // First use from several threads at once: every thread gets the one encoder.
  const BchCode& c = code(63);
  std::vector<const BchEncoder*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = bch_encoder_for(c); });
  for (auto& th : threads) th.join();
  for (const BchEncoder* g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], nullptr);
}

}  // namespace
