// Checksums against published check values and against plain bit-by-bit
// references written here, over every implementation path the processor has.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "format/checksum_paths.h"
#include "support/support.h"

namespace {

using namespace ozarn;

// Bit-serial references: one message bit at a time, straight from the
// definitions of the two CRCs.
uint16_t ref_crc16(uint16_t reg, const uint8_t* p, size_t n) {
  // Bits enter from the most significant end. From 0xFFFF, a message bit 0 makes top 1, the shift
  // leaves 0xFFFE, and the XOR gives 0xEFDF.
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      bool top = (reg >> 15) ^ ((p[i] >> b) & 1);
      // The shift is done in int, so the cast is what drops the bit pushed out of the 16-bit
      // register.
      reg = static_cast<uint16_t>(reg << 1);
      if (top) reg ^= 0x1021;
    }
  return reg;
}

uint32_t ref_crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    // This CRC takes the least significant bit first, so a whole byte can be XORed into the low
    // end and then shifted out to the right in eight steps.
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  // The final inversion undoes the all-ones start when there is no input, which is why the CRC of
  // zero bytes is 0.
  return ~c;
}

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The pointer lives no longer than the string. A temporary, as in bytes("abc"), lasts to the end
// of the full expression, long enough for the call it is passed to.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using Sha256Fn = void (*)(const uint8_t*, size_t, uint8_t*);

std::vector<std::pair<const char*, Sha256Fn>> sha_paths() {
  std::vector<std::pair<const char*, Sha256Fn>> v = {{"dispatch", sha256}, {"portable", sha256_portable}};
  // The hardware version joins the list only where the processor reports the instructions; running
  // it elsewhere would stop the test with an illegal instruction.
  if (cpu_has_sha_ni()) v.push_back({"sha-ni", sha256_shani});
  return v;
}

using Crc16Fn = uint16_t (*)(uint16_t, const uint8_t*, size_t);

std::vector<std::pair<const char*, Crc16Fn>> crc16_paths() {
  std::vector<std::pair<const char*, Crc16Fn>> v = {{"dispatch", crc16_update}, {"portable", crc16_update_portable}};
  if (cpu_has_clmul()) v.push_back({"clmul", crc16_update_clmul});
  return v;
}

TEST(Crc16, CheckValues) {
  EXPECT_EQ(crc16(bytes("123456789"), 9), 0x29B1);
  EXPECT_EQ(crc16(bytes("abc"), 3), 0x514A);
  // No input leaves the starting register untouched, and a null pointer is accepted with length 0.
  EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
  EXPECT_EQ(crc16_update(0xFFFF, bytes("123456789"), 9), 0x29B1);
}

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crc32(bytes("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  EXPECT_EQ(crc32_portable(bytes("123456789"), 9), 0xCBF43926u);
}

// The lengths matter as well as the digests: the 56-byte message has no room for the length field
// in its first block, and a million bytes are exactly 15625 blocks, so the padding gets a block of
// its own.
TEST(Sha256, FipsVectors) {
  const std::string million_a(1000000, 'a');
  struct Case {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
       "tu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [name, fn] : sha_paths())
    for (const auto& c : cases) {
      uint8_t out[32];
      fn(bytes(c.msg), c.msg.size(), out);
      EXPECT_EQ(hex(out, 32), c.digest) << name << " length " << c.msg.size();
    }
}

// Padding boundaries (55/56/63/64 bytes) and odd offsets, all paths equal.
TEST(Sha256, PathsAgreeOnRandomInputs) {
  // Large enough for the longest random length, 65999, at the largest offset, 15.
  auto data = ozarn_test::random_bytes(70000, 7);
  std::mt19937 rng(11);
  // Padding adds one byte and an eight-byte length: 55 + 9 fills one 64-byte block, while 56
  // spills into a second. 119 and 120 are the same edge one block later.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 66000);
  for (size_t len : lengths) {
    // Offsets 0 to 15 vary the alignment, which matters to code that loads 16 bytes at a time.
    size_t off = rng() % 16;
    uint8_t want[32];
    sha256_portable(data.data() + off, len, want);
    for (const auto& [name, fn] : sha_paths()) {
      uint8_t got[32];
      fn(data.data() + off, len, got);
      EXPECT_EQ(hex(got, 32), hex(want, 32)) << name << " len " << len << " off " << off;
    }
  }
}

// An independent tool agrees on a file of random bytes.
TEST(Sha256, MatchesSha256sum) {
  ozarn_test::TempDir dir;
  auto data = ozarn_test::random_bytes(123457, 3);
  ozarn_test::write_file(dir / "f", data);
  auto r = ozarn_test::run_program("sha256sum", {dir / "f"});
  if (r.status != 0) GTEST_SKIP() << "sha256sum not available";
  uint8_t got[32];
  sha256(data.data(), data.size(), got);
  // The tool prints 64 hex digits before the file name, so the rest of the line is cut off.
  EXPECT_EQ(r.out.substr(0, 64), hex(got, 32));
}

TEST(Crc16, PathsEqualBitwiseReference) {
  auto data = ozarn_test::random_bytes(20000, 5);
  std::mt19937 rng(13);
  // Lengths stop 16 short of the buffer so that an offset of up to 15 stays inside it.
  std::vector<size_t> lengths = {0, 1, 2, 15, 16, 17, 127, 128, 255, 256, 257, 383, 384, 4096, 20000 - 16};
  for (int i = 0; i < 60; ++i) lengths.push_back(rng() % (20000 - 16));
  for (size_t len : lengths) {
    size_t off = rng() % 16;
    // A random start register checks the update functions in mid-stream, not just from 0xFFFF.
    uint16_t reg = static_cast<uint16_t>(rng());
    uint16_t want = ref_crc16(reg, data.data() + off, len);
    for (const auto& [name, fn] : crc16_paths())
      EXPECT_EQ(fn(reg, data.data() + off, len), want) << name << " len " << len << " off " << off;
  }
  EXPECT_EQ(crc16(data.data(), 20000), ref_crc16(0xFFFF, data.data(), 20000));
}

TEST(Crc16, UpdateChainsAcrossSplits) {
  auto data = ozarn_test::random_bytes(5000, 9);
  uint16_t whole = crc16(data.data(), data.size());
  // Cuts at 0 and 5000 leave one side empty. At 0 the first call returns 0xFFFF, the normal start
  // value, so the second computes the whole CRC.
  for (size_t cut : {0u, 1u, 17u, 300u, 2999u, 5000u})
    EXPECT_EQ(crc16_update(crc16(data.data(), cut), data.data() + cut, data.size() - cut), whole) << cut;
}

TEST(Crc16, ZerosMatchesFeedingZeroBytes) {
  std::vector<uint8_t> zeros(70000, 0);
  for (uint16_t reg : {0x0000, 0x0001, 0xFFFF, 0x1234, 0x8000})
    for (uint64_t n : {0ull, 1ull, 2ull, 7ull, 64ull, 1000ull, 65537ull, 70000ull})
      EXPECT_EQ(crc16_zeros(reg, n), ref_crc16(reg, zeros.data(), n)) << reg << " " << n;
  // Counts far beyond any buffer: n + 5 zero bytes are n zero bytes, then 5 more.
  uint64_t big = 0xFFFFFFFFFFFFull;
  // No reference loop could feed this many bytes, so the function is checked against itself.
  // Adding 5 to 2^48 - 1 carries into bit 48, so the two sides work from very different bit
  // patterns.
  EXPECT_EQ(crc16_zeros(crc16_zeros(0x4321, big), 5), crc16_zeros(0x4321, big + 5));
}

// The combination rule that repair relies on: a changed range D at offset o
// changes the CRC by the CRC (from 0) of D pushed through the bytes after it.
TEST(Crc16, CombinesChangedRange) {
  auto m = ozarn_test::random_bytes(3000, 21);
  auto d = ozarn_test::random_bytes(37, 22);
  size_t o = 1234;
  auto changed = m;
  for (size_t i = 0; i < d.size(); ++i) changed[o + i] ^= d[i];
  // The old and new messages differ by D with zeros around it. Leading zeros keep a zero register
  // at zero, so D starts from 0; the 3000 - 1234 - 37 = 1729 bytes after it are fed as zeros. The
  // 0xFFFF start is common to both messages and cancels.
  uint16_t delta = crc16_zeros(crc16_update(0, d.data(), d.size()), m.size() - o - d.size());
  EXPECT_EQ(crc16(changed.data(), changed.size()), crc16(m.data(), m.size()) ^ delta);
}

using Crc32Fn = uint32_t (*)(const uint8_t*, size_t);

std::vector<std::pair<const char*, Crc32Fn>> crc32_paths() {
  std::vector<std::pair<const char*, Crc32Fn>> v = {{"dispatch", crc32}, {"portable", crc32_portable}};
  if (cpu_has_clmul()) v.push_back({"clmul", crc32_clmul});
  return v;
}

TEST(Crc32, PathsEqualBitwiseReference) {
  auto data = ozarn_test::random_bytes(10000, 17);
  std::mt19937 rng(19);
  std::vector<size_t> lengths = {0, 1, 3, 4, 15, 16, 17, 76, 80, 255, 256, 257, 271, 383, 384, 385, 9000};
  // Random lengths stay below 9900, which with an offset of up to 15 fits the 10000 bytes.
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 9900);
  for (size_t len : lengths) {
    size_t off = rng() % 16;
    uint32_t want = ref_crc32(data.data() + off, len);
    for (const auto& [name, fn] : crc32_paths())
      EXPECT_EQ(fn(data.data() + off, len), want) << name << " len " << len << " off " << off;
  }
}

}  // namespace
