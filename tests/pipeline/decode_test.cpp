// Entry decoding: lzip members made by the real lzip tool, payload checks,
// and whole blobs with and without BCH parity, damaged in and beyond the
// codes' reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/entry_decode.h"
#include "support/support.h"

namespace {

using ozarn_test::random_bytes;
using ozarn_test::TempDir;

// Compresses data with the lzip program; the member comes back as bytes.
std::vector<uint8_t> lzip_member(const std::vector<uint8_t>& data, const std::string& level) {
  TempDir dir;
  ozarn_test::write_file(dir / "in", data);
  auto r = ozarn_test::run_program("lzip", {level, "-c", dir / "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "codeword ", "parity ", "decode\n", "bit ", "blob ", "CRC "};
  std::vector<uint8_t> out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

TEST(LzDecompress, MembersMadeByLzip) {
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

TEST(LzDecompress, DamagedMembersFail) {
  auto data = text_bytes(100000, 5);
  auto member = lzip_member(data, "-6");
  std::vector<uint8_t> out;
  // Cut at the header, in the stream and in the trailer.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, member.size() / 2, member.size() - 1}) {
    EXPECT_EQ(ozarn::lz_decompress(member.data(), cut, out), -1) << "cut at " << cut;
  }
  // A flipped bit in the stream or in the trailer's CRC.
  for (size_t at : {member.size() / 2, member.size() - 18}) {
    auto bad = member;
    bad[at] ^= 0x10;
    EXPECT_EQ(ozarn::lz_decompress(bad.data(), bad.size(), out), -1) << "flip at " << at;
  }
  std::vector<uint8_t> junk = random_bytes(5000, 6);
  EXPECT_EQ(ozarn::lz_decompress(junk.data(), junk.size(), out), -1);
}

TEST(LzDecompress, SizeLimitStopsAMemberThatExpandsHugely) {
  // 256 MiB of zeros compress to a few kilobytes; with a 1 MiB limit the
  // decoder must stop early rather than produce (and hold) all of it.
  TempDir dir;
  auto r = ozarn_test::run_program("sh", {"-c", "head -c 268435456 /dev/zero | lzip -9 -c"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> member(r.out.begin(), r.out.end());
  ASSERT_LT(member.size(), 100000u);
  std::vector<uint8_t> out;
  EXPECT_EQ(ozarn::lz_decompress(member.data(), member.size(), out, 1 << 20), -1);
  EXPECT_EQ(out.capacity(), 0u);
}

}  // namespace
