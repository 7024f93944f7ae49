/*
 * Repairs one or two flipped bits of a header in place by looking up its CRC-32 syndrome.
 * correct_header_bits gets the pattern from find_bit_flips, which returns early on a zero syndrome
 * and otherwise searches the table for that CRC length. A table is built on first use and then
 * shared, so the first damaged header of a length costs far more than later ones.
 */
#include "format/header_fix.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "format/checksum.h"

namespace ozarn {

namespace {

constexpr size_t MAX_CRC_LEN = 80;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Syndromes of all one- and two-bit patterns over crc_len + 4 bytes, sorted:
// each item is syndrome << 32 | (first bit + 1) << 16 | (second bit + 1),
// with second bit + 1 = 0 for a single flip.
struct SyndromeTable {
  std::vector<uint64_t> items;
};

SyndromeTable build_table(size_t crc_len) {
  const size_t bits = (crc_len + 4) * 8;
  // Change of the syndrome made by flipping each single bit.
  std::vector<uint32_t> single(bits);
  std::vector<uint8_t> msg(crc_len, 0);
  // The CRC-32 of zero bytes is not zero, so this is xored out to leave only the effect of the
  // flip.
  const uint32_t base = crc32(msg.data(), crc_len);
  for (size_t i = 0; i < crc_len * 8; ++i) {
    msg[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    single[i] = crc32(msg.data(), crc_len) ^ base;
    msg[i / 8] = 0;
  }
  // A flip in the stored CRC changes just the same bit of the syndrome.
  for (size_t j = 0; j < 32; ++j) single[crc_len * 8 + j] = uint32_t{1} << j;

  SyndromeTable t;
  t.items.reserve(bits + bits * (bits - 1) / 2);
  for (size_t i = 0; i < bits; ++i) {
    // Positions fit 16 bits: at most (80 + 4) * 8 = 672.
    t.items.push_back(uint64_t{single[i]} << 32 | (i + 1) << 16);
    for (size_t j = i + 1; j < bits; ++j)
      t.items.push_back(uint64_t{single[i] ^ single[j]} << 32 | (i + 1) << 16 | (j + 1));
  }
  std::sort(t.items.begin(), t.items.end());
  return t;
}

const SyndromeTable& table_for(size_t crc_len) {
  static std::array<std::unique_ptr<SyndromeTable>, MAX_CRC_LEN + 1> tables;
  static std::array<std::once_flag, MAX_CRC_LEN + 1> once;
  // call_once makes concurrent first callers wait for one build.
  std::call_once(once[crc_len], [&] { tables[crc_len] = std::make_unique<SyndromeTable>(build_table(crc_len)); });
  return *tables[crc_len];
}

}  // namespace

uint32_t header_syndrome(const uint8_t* h, size_t crc_len) { return crc32(h, crc_len) ^ le32(h + crc_len); }

bool find_bit_flips(const uint8_t* h, size_t crc_len, BitFlips* out) {
  *out = BitFlips{};
  const uint32_t s = header_syndrome(h, crc_len);
  if (s == 0) return true;
  // Also keeps crc_len within the arrays of table_for.
  if (crc_len == 0 || crc_len > MAX_CRC_LEN) return false;
  const SyndromeTable& t = table_for(crc_len);
  // Items have a non-zero low half, so this key sorts before every item with syndrome s.
  auto it = std::lower_bound(t.items.begin(), t.items.end(), uint64_t{s} << 32);
  if (it == t.items.end() || (*it >> 32) != s) return false;
  // Two patterns with one syndrome would make the correction a guess.
  if (it + 1 != t.items.end() && (*(it + 1) >> 32) == s) return false;
  // Bits 3 and 10 are stored as 4 and 11.
  const uint32_t first = static_cast<uint32_t>(*it >> 16) & 0xffff;
  const uint32_t second = static_cast<uint32_t>(*it) & 0xffff;
  out->count = second ? 2 : 1;
  out->bit[0] = first - 1;
  if (second) out->bit[1] = second - 1;
  return true;
}

int correct_header_bits(uint8_t* h, size_t crc_len) {
  BitFlips flips;
  if (!find_bit_flips(h, crc_len, &flips)) return -1;
  for (int i = 0; i < flips.count; ++i) h[flips.bit[i] / 8] ^= static_cast<uint8_t>(1u << (flips.bit[i] % 8));
  return flips.count;
}

}  // namespace ozarn
