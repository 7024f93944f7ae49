// The recovery engine on payloads with known damage: every level, the
// stage texts, the counters and the corrected-bit count.
#include <gtest/gtest.h>

#include "bch/candidates.h"
#include "bch/catalogue.h"
#include "bch/decode.h"
#include "bch/encode.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "repair/recover.h"
#include "repair/rs.h"
#include "repair_fixtures.h"
#include "support/rs_encoder.h"

using namespace ozarn;
using namespace repair_test;

namespace {

// A stored (level 0) or compressed payload protected by one code.
struct Entry {
  const BchCode* code;
  std::vector<uint8_t> data, payload, blob;
  uint8_t digest[32];
  uint16_t crc;
  int level = 0;
  uint64_t k;

  Entry(const BchCode& c, std::vector<uint8_t> d, int lvl = 0) : code(&c), data(std::move(d)), level(lvl) {
    if (lvl == 0)
      payload = data;
    else if (lz_compress(data.data(), data.size(), lvl, payload) != 0)
      throw std::runtime_error("compress");
    sha256(data.data(), data.size(), digest);
    crc = crc16(payload.data(), payload.size());
    blob.resize(bch_protected_size(payload.size(), c));
    if (bch_encode_blob(payload.data(), payload.size(), c, blob.data()) != blob.size()) throw std::runtime_error("enc");
    k = bch_data_bytes(c);
  }
  // Flips bit positions of codeword i (positions as in the codeword).
  void damage(uint64_t i, const std::vector<uint64_t>& bits) {
    uint64_t off = i * bch_codeword_size(k, *code);
    for (uint64_t b : bits) flip(blob, b, off);
  }
  int recover(RepairStats& st, std::vector<uint8_t>& out, int max_level = 3, double budget = 60, int rs_level = 0,
              const std::vector<uint8_t>* stored = nullptr) const {
    const auto& b = stored ? *stored : blob;
    return recover_entry(b.data(), b.size(), level, true, code->id, rs_level, digest, payload.size(), crc, max_level,
                         budget, &out, &st, data.size());
  }
};

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Four full codewords of the code.
uint64_t e_len(const BchCode& code) { return 4 * bch_data_bytes(code); }

// Positions 0..N-1 of a full codeword, `count` of them, spread out.
std::vector<uint64_t> spread(int count, uint64_t N, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return distinct_positions(count, 0, N, rng);
}

}  // namespace

TEST(RecoverEntry, UndamagedAndCorrectableAtL0) {
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(500, 1));  // 5 codewords, the last short
  RepairStats st;
  std::vector<uint8_t> out;
  ASSERT_EQ(e.recover(st, out), 0);
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 0);
  EXPECT_EQ(st.bch_corrected, 0);
  EXPECT_EQ(st.candidates, 1);
  EXPECT_EQ(st.blocks, 5);
  EXPECT_STREQ(st.stage, "ok");

  e.damage(1, spread(8, 1016, 2));
  e.damage(3, spread(3, 1016, 3));
  ASSERT_EQ(e.recover(st, out), 0);
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 0);
  EXPECT_EQ(st.bch_corrected, 11);
  EXPECT_EQ(st.failed_blocks, 0);
}

TEST(RecoverEntry, OneExtraErrorIsRecoveredAtL1) {
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(117 * 4, 4));
  e.damage(2, spread(9, 1016, 5));  // a middle codeword: the CRC shift covers later data
  e.damage(0, {7, 100});            // correctable neighbours add to the bit count
  RepairStats st;
  std::vector<uint8_t> out;
  ASSERT_EQ(e.recover(st, out), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 1);
  EXPECT_EQ(st.bch_corrected, 11);
  EXPECT_EQ(st.failed_blocks, 1);
  EXPECT_EQ(st.blocks, 4);
  EXPECT_GT(st.trials[1], 0);
  EXPECT_EQ(st.trials[0], 0);
  EXPECT_EQ(st.trials[2], 0);
  EXPECT_EQ(st.candidates, st.crc_rejects + st.sha_rejects + 1);
  EXPECT_STREQ(st.stage, "ok");
}

TEST(RecoverEntry, TwoExtraErrorsNeedL2) {
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(117 * 2, 6));
  // Ten errors, one among the first 128 positions (a Chase-2 anchor).
  auto bits = spread(9, 1016, 7);
  bits.erase(std::remove_if(bits.begin(), bits.end(), [](uint64_t b) { return b < 128; }), bits.end());
  while (bits.size() < 9) bits.push_back(900 + bits.size());
  bits.push_back(60);
  e.damage(1, bits);
  RepairStats st;
  std::vector<uint8_t> out;
  EXPECT_EQ(e.recover(st, out, 1), -1);  // L1 is not enough
  EXPECT_TRUE(std::string(st.stage) == "crc" || std::string(st.stage) == "nocand") << st.stage;
  ASSERT_EQ(e.recover(st, out, 2), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 2);
  EXPECT_EQ(st.bch_corrected, 10);
  EXPECT_GT(st.trials[2], 0);
}

TEST(RecoverEntry, TwoFailedCodewordsAreCombinedAtL3) {
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(117 * 3 + 50, 8), 0);
  e.damage(0, spread(9, 1016, 9));
  e.damage(2, spread(9, 1016, 10));
  RepairStats st;
  std::vector<uint8_t> out;
  EXPECT_EQ(e.recover(st, out, 2), -1);  // one codeword replaced per trial cannot verify
  EXPECT_STREQ(st.stage, "crc");
  EXPECT_EQ(st.failed_blocks, 2);
  ASSERT_EQ(e.recover(st, out, 3), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 3);
  EXPECT_EQ(st.bch_corrected, 18);
  EXPECT_EQ(st.trials[3], 0);
}

TEST(RecoverEntry, CompressedPayload) {
  const BchCode& code = code_mt(13, 8);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the file\n";
  Entry e(code, std::vector<uint8_t>(text.begin(), text.end()), 6);
  ASSERT_LT(e.payload.size(), e.data.size());
  e.damage(0, spread(9, positions_of(code, std::min<uint64_t>(e.k, e.payload.size())), 11));
  RepairStats st;
  std::vector<uint8_t> out;
  ASSERT_EQ(e.recover(st, out), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 1);
}

TEST(RecoverEntry, FailureStages) {
  const BchCode& code = code_mt(10, 8);
  RepairStats st;
  std::vector<uint8_t> out;

  Entry e(code, noise(300, 12));
  e.damage(1, spread(12, 1016, 13));
  EXPECT_EQ(e.recover(st, out, 0), -1);
  EXPECT_STREQ(st.stage, "nocand");
  EXPECT_EQ(st.candidates, 0);
  EXPECT_EQ(st.failed_blocks, 1);
  EXPECT_TRUE(out.empty());

  // A tiny budget on a codeword that needs the sweep.
  EXPECT_EQ(e.recover(st, out, 3, 1e-6), -1);
  EXPECT_STREQ(st.stage, "budget");
  EXPECT_EQ(st.partial, 1);
  EXPECT_EQ(st.level_seconds[2], 0);
  EXPECT_EQ(st.level_seconds[3], 0);

  // Stored size that does not match the payload size.
  std::vector<uint8_t> shorter(e.blob.begin(), e.blob.end() - 1);
  EXPECT_EQ(e.recover(st, out, 3, 60, 0, &shorter), -1);
  EXPECT_STREQ(st.stage, "len");
  EXPECT_EQ(st.candidates, 0);

  // Unknown code id: the initial stage stays.
  EXPECT_EQ(recover_entry(e.blob.data(), e.blob.size(), 0, true, 83, 0, e.digest, 300, e.crc, 3, 60, &out, &st), -1);
  EXPECT_STREQ(st.stage, "sha");
  EXPECT_EQ(recover_entry(e.blob.data(), e.blob.size(), 0, true, 11, 5, e.digest, 300, e.crc, 3, 60, &out, &st), -1);

  // An entry whose codewords all decode but whose digest differs.
  Entry wrong(code, noise(200, 14));
  wrong.digest[0] ^= 1;
  EXPECT_EQ(wrong.recover(st, out, 3), -1);
  EXPECT_STREQ(st.stage, "sha");
  EXPECT_GE(st.sha_rejects, 1);
}

TEST(RecoverEntry, WithoutParity) {
  auto data = noise(100, 15);
  uint8_t digest[32];
  sha256(data.data(), data.size(), digest);
  uint16_t crc = crc16(data.data(), data.size());
  RepairStats st;
  std::vector<uint8_t> out;
  ASSERT_EQ(recover_entry(data.data(), 100, 0, false, 0, 0, digest, 100, crc, 3, 60, &out, &st), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(st.level, 0);
  EXPECT_EQ(st.bch_corrected, 0);
  EXPECT_EQ(st.blocks, 0);

  auto bad = data;
  bad[10] ^= 4;
  EXPECT_EQ(recover_entry(bad.data(), 100, 0, false, 0, 0, digest, 100, crc, 3, 60, &out, &st), -1);
  EXPECT_STREQ(st.stage, "crc");
  EXPECT_EQ(st.candidates, 1);
  EXPECT_EQ(st.crc_rejects, 1);
  EXPECT_EQ(st.trials[1], 0);
  EXPECT_EQ(recover_entry(data.data(), 99, 0, false, 0, 0, digest, 100, crc, 3, 60, &out, &st), -1);
  EXPECT_STREQ(st.stage, "len");
}

TEST(RecoverEntry, ReedSolomonOuterLayer) {
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(600, 16));
  for (int r = 1; r <= 4; ++r) {
    const int p = rs_parity_for_level(r);
    auto stored = ozarn_test::ref_rs_encode_blob(e.blob, p);
    // p/2 wrong bytes in the first block and a BCH-correctable error inside
    auto within = stored;
    for (int i = 0; i < p / 2; ++i) within[static_cast<size_t>(i) * 5] ^= 0xff;
    RepairStats st;
    std::vector<uint8_t> out;
    ASSERT_EQ(e.recover(st, out, 3, 60, r, &within), 0) << st.stage;
    EXPECT_EQ(out, e.data);
    EXPECT_EQ(st.rs_corrected, p / 2);
    EXPECT_EQ(st.bch_corrected, 0);
    // One byte more in the same block is beyond the layer.
    auto beyond = within;
    beyond[1] ^= 0x01;
    beyond[2] ^= 0x01;
    beyond[3] ^= 0x01;
    beyond[4] ^= 0x01;
    beyond[6] ^= 0x01;
    EXPECT_EQ(e.recover(st, out, 3, 60, r, &beyond), -1);
    EXPECT_STREQ(st.stage, "rs");
    auto cut = stored;
    cut.pop_back();
    EXPECT_EQ(e.recover(st, out, 3, 60, r, &cut), -1);
    EXPECT_STREQ(st.stage, "len");
  }
}

TEST(RecoverEntry, MiscorrectedCodewordIsSearchedWhenEveryCodewordDecodes) {
  // Two errors in a t = 1 codeword that the decoder "corrects" to another
  // codeword: every codeword decodes, the CRC-16 rejects the payload, and
  // the search runs over all codewords, each that needed corrections
  // searched from its received bits.
  const BchCode& code = code_mt(7, 1);
  Entry e(code, noise(e_len(code), 17));
  const uint64_t k = e.k, N = positions_of(code, k);
  std::vector<uint8_t> cw(e.blob.begin() + static_cast<long>(bch_codeword_size(k, code)),
                          e.blob.begin() + static_cast<long>(2 * bch_codeword_size(k, code)));
  std::vector<uint8_t> truth(e.payload.begin() + static_cast<long>(k), e.payload.begin() + static_cast<long>(2 * k));
  int64_t found_a = -1, found_b = -1;
  for (uint64_t a = 0; a < N && found_a < 0; ++a) {
    for (uint64_t b = a + 1; b < N && found_a < 0; ++b) {
      auto bad = cw;
      flip(bad, a);
      flip(bad, b);
      std::vector<uint8_t> dec(k), cands(16 * k);
      if (bch_decode_codeword(bad.data(), bad.size(), k, code, dec.data(), nullptr) != 0 || dec == truth) continue;
      int n = bch_codeword_candidates(bad.data(), bad.size(), k, code, cands.data(), 16);
      for (int i = 0; i < n; ++i)
        if (std::equal(truth.begin(), truth.end(), cands.begin() + static_cast<long>(i * k))) {
          found_a = static_cast<int64_t>(a);
          found_b = static_cast<int64_t>(b);
        }
    }
  }
  ASSERT_GE(found_a, 0);
  e.damage(1, {static_cast<uint64_t>(found_a), static_cast<uint64_t>(found_b)});
  RepairStats st;
  std::vector<uint8_t> out;
  EXPECT_EQ(e.recover(st, out, 0), -1);
  EXPECT_STREQ(st.stage, "crc");
  EXPECT_EQ(st.candidates, 1);
  EXPECT_EQ(st.failed_blocks, 0);
  ASSERT_EQ(e.recover(st, out, 1), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 1);
  EXPECT_EQ(st.failed_blocks, 0);
  EXPECT_EQ(st.bch_corrected, 2);
  EXPECT_GT(st.trials[1], 0);  // the miscorrected codeword is searched as if it had failed
}

TEST(RecoverEntry, SearchBelowTheReedSolomonLayer) {
  // Damage inside the BCH layer that the outer layer carries as it is: the
  // outer layer decodes clean, the search recovers at L1, and the bit count
  // compares against the decoded inner blob.
  const BchCode& code = code_mt(10, 8);
  Entry e(code, noise(300, 18));
  Entry damaged = e;
  damaged.damage(1, spread(9, 1016, 19));
  auto stored = ozarn_test::ref_rs_encode_blob(damaged.blob, rs_parity_for_level(3));
  stored[3] ^= 0x20;  // one symbol for the outer layer
  RepairStats st;
  std::vector<uint8_t> out;
  ASSERT_EQ(e.recover(st, out, 3, 60, 3, &stored), 0) << st.stage;
  EXPECT_EQ(out, e.data);
  EXPECT_EQ(st.level, 1);
  EXPECT_EQ(st.rs_corrected, 1);
  EXPECT_EQ(st.bch_corrected, 9);
}

TEST(RecoverEntry, GarbageNeverVerifies) {
  // Random blobs of the right length for random small codes, with and
  // without an outer layer: the engine searches, fails cleanly and hands
  // nothing back.  (Run under the sanitizers this also checks the bounds.)
  std::mt19937_64 rng(20);
  const int ms[] = {7, 8, 10};
  for (int round = 0; round < 40; ++round) {
    const BchCode* code = nullptr;
    while (!code) {
      const BchCode* c = bch_code_by_id(1 + static_cast<uint32_t>(rng() % 82));
      for (int m : ms)
        if (c && c->m == m) code = c;
    }
    uint64_t payload_len = rng() % 300;
    int rs_level = static_cast<int>(rng() % 3);
    uint64_t inner = bch_protected_size(payload_len, *code);
    uint64_t len = rs_level ? rs_protected_size(inner, rs_parity_for_level(rs_level)) : inner;
    std::vector<uint8_t> blob(len);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    uint8_t digest[32] = {1};
    RepairStats st;
    std::vector<uint8_t> out;
    int r = recover_entry(blob.data(), blob.size(), static_cast<int>(rng() % 2) * 6, true, code->id, rs_level, digest,
                          payload_len, static_cast<uint16_t>(rng()), static_cast<int>(rng() % 4), 0.02, &out, &st);
    EXPECT_EQ(r, -1) << round;
    EXPECT_TRUE(out.empty());
    EXPECT_NE(std::string(st.stage), "ok");
  }
}
