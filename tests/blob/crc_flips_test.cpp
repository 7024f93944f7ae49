// The CRC-16 change of a flipped payload bit, against the CRC-16 of the
// flipped payload computed afresh.
#include <gtest/gtest.h>

#include <random>

#include "format/checksum.h"
#include "blob/crc_flips.h"
#include "support/support.h"

using namespace ozarn;

TEST(CrcBitChanges, MatchRecomputedCrcForSingleAndCombinedFlips) {
  struct Case {
    uint64_t payload, offset, len;
  } cases[] = {{1, 0, 1}, {15, 0, 15}, {100, 37, 20}, {100, 80, 20}, {5000, 4000, 999}, {70000, 3, 65000}};
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    std::vector<uint8_t> p = ozarn_test::random_bytes(c.payload, static_cast<uint32_t>(c.payload));
    const uint16_t base = crc16(p.data(), p.size());
    std::vector<uint16_t> change;
    ASSERT_TRUE(crc16_bit_changes(c.payload, c.offset, c.len, change));
    ASSERT_EQ(change.size(), 8 * c.len);
    // Every bit of short ranges; the ends and random bits of long ones.
    std::vector<uint64_t> bits;
    if (c.len <= 32) {
      for (uint64_t i = 0; i < 8 * c.len; ++i) bits.push_back(i);
    } else {
      bits = {0, 1, 7, 8, 8 * c.len - 1};
      for (int i = 0; i < 40; ++i) bits.push_back(rng() % (8 * c.len));
    }
    for (uint64_t i : bits) {
      std::vector<uint8_t> q = p;
      q[c.offset + i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
      EXPECT_EQ(crc16(q.data(), q.size()), base ^ change[i]) << c.payload << " " << c.offset << " bit " << i;
    }
    // Several bits at once: the changes add up.
    std::vector<uint8_t> q = p;
    uint16_t expect = base;
    for (int k = 0; k < 5; ++k) {
      const uint64_t i = rng() % (8 * c.len);
      q[c.offset + i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
      expect ^= change[i];
    }
    EXPECT_EQ(crc16(q.data(), q.size()), expect);
  }
  std::vector<uint16_t> none;
  EXPECT_TRUE(crc16_bit_changes(10, 10, 0, none));
  EXPECT_TRUE(none.empty());
}
