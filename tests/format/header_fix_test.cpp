// Header correction by CRC-32 syndrome: every one- and two-bit pattern over
// an 80-byte (and a legacy 82-byte) header is told apart and undone, checked
// against a plain reference that flips the bits and recomputes the CRC-32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "format/checksum.h"
#include "format/header_fix.h"
#include "support/archive_check.h"

namespace {

using namespace ozarn;
using Bytes = std::vector<uint8_t>;

using ozarn_test::ref_crc32;

// A random header of crc_len bytes followed by its CRC-32.
Bytes random_header(size_t crc_len, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes h(crc_len + 4);
  for (size_t i = 0; i < crc_len; ++i) h[i] = static_cast<uint8_t>(rng());
  const uint32_t c = ref_crc32(h.data(), crc_len);
  for (int i = 0; i < 4; ++i) h[crc_len + i] = static_cast<uint8_t>(c >> (8 * i));
  return h;
}

void flip(Bytes& h, uint32_t bit) { h[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); }

// What the reference sees of a damaged header: its CRC-32 against the stored one.
uint32_t ref_syndrome(const Bytes& h, size_t crc_len) {
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(h[crc_len + i]) << (8 * i);
  return ref_crc32(h.data(), crc_len) ^ stored;
}

class HeaderFix : public ::testing::TestWithParam<size_t> {};

// Brute force over all patterns: their syndromes, computed from the damaged
// bytes themselves, are non-zero and pairwise distinct, so at this length a
// syndrome names at most one pattern of one or two bits.
TEST_P(HeaderFix, OneAndTwoBitSyndromesAreDistinct) {
  const size_t crc_len = GetParam();
  const Bytes clean = random_header(crc_len, 7);
  const uint32_t bits = static_cast<uint32_t>(clean.size() * 8);
  std::vector<uint32_t> syndromes;
  syndromes.reserve(bits * (bits + 1) / 2);
  Bytes h = clean;
  for (uint32_t i = 0; i < bits; ++i) {
    flip(h, i);
    syndromes.push_back(ref_syndrome(h, crc_len));
    for (uint32_t j = i + 1; j < bits; ++j) {
      flip(h, j);
      syndromes.push_back(ref_syndrome(h, crc_len));
      flip(h, j);
    }
    flip(h, i);
  }
  EXPECT_EQ(std::count(syndromes.begin(), syndromes.end(), 0u), 0);
  std::sort(syndromes.begin(), syndromes.end());
  EXPECT_EQ(std::adjacent_find(syndromes.begin(), syndromes.end()), syndromes.end());
}

TEST_P(HeaderFix, EveryOneAndTwoBitPatternIsUndone) {
  const size_t crc_len = GetParam();
  const Bytes clean = random_header(crc_len, 11);
  const uint32_t bits = static_cast<uint32_t>(clean.size() * 8);
  Bytes h = clean;
  BitFlips found;
  EXPECT_TRUE(find_bit_flips(h.data(), crc_len, &found));
  EXPECT_EQ(found.count, 0);
  int wrong = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    flip(h, i);
    if (!find_bit_flips(h.data(), crc_len, &found) || found.count != 1 || found.bit[0] != i) ++wrong;
    for (uint32_t j = i + 1; j < bits; ++j) {
      flip(h, j);
      if (!find_bit_flips(h.data(), crc_len, &found) || found.count != 2 ||
          std::minmax(found.bit[0], found.bit[1]) != std::minmax(i, j))
        ++wrong;
      flip(h, j);
    }
    flip(h, i);
  }
  EXPECT_EQ(wrong, 0);
  // And in place, on a few.
  for (uint32_t i : {0u, 15u, 300u, bits - 1}) {
    Bytes d = clean;
    flip(d, i);
    flip(d, (i * 7 + 3) % bits == i ? (i + 1) % bits : (i * 7 + 3) % bits);
    EXPECT_EQ(correct_header_bits(d.data(), crc_len), 2);
    EXPECT_EQ(d, clean);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HeaderFix, ::testing::Values(size_t{76}, size_t{78}));

TEST(HeaderFixLimits, MoreFlipsAreNeverTakenForTheWrongFew) {
  // Three flipped bits: the syndrome may by chance equal that of some one-
  // or two-bit pattern; whenever a pattern is named, undoing it must give a
  // header that checks (it never leaves the header inconsistent).
  const Bytes clean = random_header(76, 5);
  std::mt19937 rng(3);
  int named = 0;
  for (int n = 0; n < 20000; ++n) {
    Bytes h = clean;
    uint32_t a = rng() % 640, b = rng() % 640, c = rng() % 640;
    if (a == b || b == c || a == c) continue;
    flip(h, a), flip(h, b), flip(h, c);
    if (correct_header_bits(h.data(), 76) > 0) {
      ++named;
      EXPECT_EQ(header_syndrome(h.data(), 76), 0u);
      EXPECT_NE(h, clean);
    }
  }
  // About 205,120 / 2^32 of all syndromes name a pattern.
  EXPECT_LT(named, 20);
}

}  // namespace
