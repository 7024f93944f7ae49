// Reed–Solomon outer layer: sizes, the reference encoder against the block
// word definition, and the decoder against the reference encoder.
#include <gtest/gtest.h>

#include <random>

#include "repair/rs.h"
#include "support/rs_encoder.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// Block word of a stored block: data, k - len zeros, parity.
std::vector<uint8_t> block_word(const std::vector<uint8_t>& stored, size_t len, int p) {
  std::vector<uint8_t> w(255, 0);
  std::copy(stored.begin(), stored.begin() + static_cast<long>(len), w.begin());
  std::copy(stored.begin() + static_cast<long>(len), stored.end(), w.begin() + 255 - p);
  return w;
}

uint8_t eval_word(const std::vector<uint8_t>& w, uint8_t x) {
  uint8_t acc = 0;
  for (uint8_t c : w) acc = static_cast<uint8_t>(ref_gf_mul(acc, x) ^ c);
  return acc;
}

// Adds `count` distinct non-zero errors to the stored bytes.
void corrupt(std::vector<uint8_t>& v, int count, std::mt19937& rng) {
  std::vector<size_t> pos(v.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  std::shuffle(pos.begin(), pos.end(), rng);
  for (int i = 0; i < count; ++i) v[pos[static_cast<size_t>(i)]] ^= static_cast<uint8_t>(1 + rng() % 255);
}

}  // namespace

TEST(RsSizes, ParityAndProtectedSize) {
  const int parity[] = {0, 8, 16, 24, 32};
  for (int r = 0; r <= 4; ++r) EXPECT_EQ(rs_parity_for_level(r), parity[r]);
  EXPECT_EQ(rs_parity_for_level(5), -1);
  EXPECT_EQ(rs_parity_for_level(-1), -1);

  EXPECT_EQ(rs_protected_size(300, 16), 332u);  // 239 + 16 and 61 + 16
  EXPECT_EQ(rs_protected_size(239, 16), 255u);
  EXPECT_EQ(rs_protected_size(240, 16), 240u + 32u);
  EXPECT_EQ(rs_protected_size(0, 16), 0u);
  EXPECT_EQ(rs_protected_size(1000, 0), 1000u);
  EXPECT_EQ(rs_protected_size(10, 7), 0u);
  EXPECT_EQ(rs_protected_size(10, 34), 0u);
  EXPECT_EQ(rs_protected_size(UINT64_MAX - 5, 8), 0u);  // does not fit
}

TEST(RsReferenceEncoder, WordsAreMultiplesOfTheGenerator) {
  std::mt19937 rng(7);
  for (int p : {8, 16, 24, 32}) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{61}, static_cast<size_t>(255 - p)}) {
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      auto stored = ref_rs_encode_block(data.data(), len, p);
      ASSERT_EQ(stored.size(), len + static_cast<size_t>(p));
      auto w = block_word(stored, len, p);
      for (int i = 0; i < p; ++i) EXPECT_EQ(eval_word(w, ref_gf_pow(2, static_cast<unsigned>(i))), 0) << p << " " << len;
    }
  }
  // The worked size: 300 bytes at p = 16 are one block of 239 + 16 and one of 61 + 16.
  std::vector<uint8_t> data(300, 0x5a);
  auto blob = ref_rs_encode_blob(data, 16);
  EXPECT_EQ(blob.size(), 332u);
  EXPECT_TRUE(std::equal(blob.begin() + 255, blob.begin() + 255 + 61, data.begin() + 239));
}

TEST(RsReferenceEncoder, ShortBlockPaddingLiesBetweenDataAndParity) {
  // The parity of a short block is that of the data followed by zeros, not
  // of zeros followed by the data.
  std::vector<uint8_t> data(40, 0);
  data[0] = 1;
  auto stored = ref_rs_encode_block(data.data(), data.size(), 8);
  std::vector<uint8_t> front(215, 0);
  front.insert(front.end(), data.begin(), data.end());
  auto full = ref_rs_encode_block(front.data(), front.size(), 8);
  EXPECT_NE(std::vector<uint8_t>(stored.begin() + 40, stored.end()), std::vector<uint8_t>(full.begin() + 247, full.end()));
}

TEST(RsDecodeBlock, CorrectsUpToHalfTheParity) {
  std::mt19937 rng(11);
  for (int p : {8, 16, 24, 32}) {
    const size_t k = 255 - static_cast<size_t>(p);
    for (size_t len : {size_t{1}, size_t{61}, k}) {
      for (int errors = 0; errors <= p / 2; ++errors) {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        auto stored = ref_rs_encode_block(data.data(), len, p);
        corrupt(stored, errors, rng);
        std::vector<uint8_t> out(len);
        int corrected = -1;
        ASSERT_EQ(rs_decode_block(stored.data(), stored.size(), len, p, out.data(), &corrected), 0)
            << "p=" << p << " len=" << len << " errors=" << errors;
        EXPECT_EQ(out, data);
        EXPECT_EQ(corrected, errors);
      }
    }
  }
}

TEST(RsDecodeBlock, BeyondReachFailsOrGivesAnotherWord) {
  std::mt19937 rng(13);
  int failed = 0, miscorrected = 0;
  for (int p : {8, 16}) {
    for (int round = 0; round < 100; ++round) {
      size_t len = 1 + rng() % (255 - static_cast<size_t>(p));
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      auto stored = ref_rs_encode_block(data.data(), len, p);
      corrupt(stored, p / 2 + 1, rng);
      std::vector<uint8_t> out(len, 0xee);
      int corrected = -1;
      if (rs_decode_block(stored.data(), stored.size(), len, p, out.data(), &corrected) != 0) {
        ++failed;
        continue;
      }
      // A success can only be a different valid word.
      ++miscorrected;
      EXPECT_NE(out, data);
      EXPECT_LE(corrected, p / 2);
      auto again = ref_rs_encode_block(out.data(), len, p);
      auto w = block_word(again, len, p);
      EXPECT_EQ(eval_word(w, 1), 0);
    }
  }
  EXPECT_GT(failed, 150);  // miscorrections are rare
  std::printf("beyond reach: %d failed, %d silently miscorrected\n", failed, miscorrected);
}

TEST(RsDecodeBlock, CorrectionIntoThePaddingFails) {
  // A full-length word with one non-zero symbol where a short block has its
  // padding: the stored short block then differs from that word in exactly
  // one (padding) symbol, which a decoder of the full word would "correct".
  const int p = 8;
  const size_t len = 30;
  std::vector<uint8_t> full(255 - p, 0);
  for (size_t i = 0; i < len; ++i) full[i] = static_cast<uint8_t>(i * 7 + 1);
  full[100] = 0x42;
  auto word = ref_rs_encode_block(full.data(), full.size(), p);
  std::vector<uint8_t> stored(word.begin(), word.begin() + len);
  stored.insert(stored.end(), word.end() - p, word.end());
  std::vector<uint8_t> out(len);
  int corrected = -1;
  EXPECT_EQ(rs_decode_block(stored.data(), stored.size(), len, p, out.data(), &corrected), -1);
  // The same bytes as a full block decode fine.
  std::vector<uint8_t> out_full(full.size());
  EXPECT_EQ(rs_decode_block(word.data(), word.size(), full.size(), p, out_full.data(), &corrected), 0);
  EXPECT_EQ(out_full, full);
}

TEST(RsDecodeBlock, BadArguments) {
  uint8_t buf[300] = {};
  uint8_t out[300];
  int c;
  EXPECT_EQ(rs_decode_block(buf, 18, 10, 7, out, &c), -1);    // odd p
  EXPECT_EQ(rs_decode_block(buf, 44, 10, 34, out, &c), -1);   // p above 32
  EXPECT_EQ(rs_decode_block(buf, 19, 10, 8, out, &c), -1);    // stored length != len + p
  EXPECT_EQ(rs_decode_block(buf, 256, 248, 8, out, &c), -1);  // len > k
  buf[0] = 9;
  EXPECT_EQ(rs_decode_block(buf, 10, 10, 0, out, &c), 0);  // no parity: a copy
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(c, 0);
}

TEST(RsDecodeBlob, BlocksAndTotals) {
  std::mt19937 rng(17);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int p : {8, 32}) {
    auto blob = ref_rs_encode_blob(data, p);
    ASSERT_EQ(blob.size(), rs_protected_size(data.size(), p));
    // p/2 errors in the first block, 1 in the last (short) block.
    const size_t k = 255 - static_cast<size_t>(p);
    for (int i = 0; i < p / 2; ++i) blob[static_cast<size_t>(i) * 3] ^= 0x81;
    blob[blob.size() - 1] ^= 0x10;
    std::vector<uint8_t> out(data.size());
    int corrected = -1;
    ASSERT_EQ(rs_decode_blob(blob.data(), blob.size(), data.size(), p, out.data(), &corrected), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(corrected, p / 2 + 1);
    // One more error in the first block is beyond reach.
    blob[k] ^= 0x01;
    EXPECT_EQ(rs_decode_blob(blob.data(), blob.size(), data.size(), p, out.data(), &corrected), -1);
    EXPECT_EQ(rs_decode_blob(blob.data(), blob.size() - 1, data.size(), p, out.data(), &corrected), -1);
  }
  int corrected = -1;
  uint8_t out[4];
  EXPECT_EQ(rs_decode_blob(nullptr, 0, 0, 16, out, &corrected), 0);
  EXPECT_EQ(rs_decode_blob(data.data(), 3, 0, 16, out, &corrected), -1);
  EXPECT_EQ(rs_decode_blob(data.data(), 4, 4, 0, out, &corrected), 0);
  EXPECT_EQ(rs_decode_blob(data.data(), 5, 4, 0, out, &corrected), -1);
  EXPECT_EQ(rs_decode_blob(data.data(), 20, 4, 9, out, &corrected), -1);
}
