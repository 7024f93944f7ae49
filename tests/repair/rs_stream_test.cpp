// The Reed–Solomon layer decoded as it is read: the first pass's verdict and
// count, and reads in every shape against the data the reference encoder
// protected.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/workers.h"
#include "repair/rs.h"
#include "repair/rs_stream.h"
#include "support/rs_encoder.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// The stored bytes in short pieces, so that every outer read comes back
// short at least once; fails reads that reach fail_at.
class PiecewiseSource final : public ByteSource {
 public:
  PiecewiseSource(const std::vector<uint8_t>& v, uint64_t fail_at = UINT64_MAX) : v_(v), fail_at_(fail_at) {}
  void fail_from(uint64_t at) { fail_at_ = at; }
  int64_t read(uint8_t*, size_t) override { return -1; }
  int rewind() override { return -1; }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= v_.size()) return 0;
    const size_t take = std::min<size_t>({n, PIECE, v_.size() - offset});
    if (offset + take > fail_at_) return -1;
    std::copy_n(v_.begin() + static_cast<long>(offset), take, buf);
    return static_cast<int64_t>(take);
  }

 private:
  static constexpr size_t PIECE = 5000;
  const std::vector<uint8_t>& v_;
  uint64_t fail_at_;
};

// count symbols of block b changed (distinct positions over data and parity).
void damage_block(std::vector<uint8_t>& stored, uint64_t inner_len, int p, uint64_t b, int count) {
  const uint64_t k = static_cast<uint64_t>(255 - p);
  const uint64_t len = std::min(k, inner_len - b * k);
  const uint64_t span = len + static_cast<uint64_t>(p);  // count <= span: spread evenly, all distinct
  for (uint64_t i = 0; i < static_cast<uint64_t>(count); ++i) stored[b * (k + p) + i * span / count] ^= 0x3c;
}

struct Case {
  const char* name;
  int p;
  uint64_t len;                            // inner bytes
  std::vector<std::pair<uint64_t, int>> damage;  // block, symbols changed
  int scan;                                // expected result of scan()
  int32_t corrected;
};

class RsStream : public ::testing::TestWithParam<Case> {};

TEST_P(RsStream, ScanThenReads) {
  const Case& c = GetParam();
  const std::vector<uint8_t> inner = random_bytes(c.len, static_cast<uint32_t>(c.len + c.p));
  std::vector<uint8_t> stored = ref_rs_encode_blob(inner, c.p);
  ASSERT_EQ(stored.size(), rs_protected_size(c.len, c.p));
  for (auto [b, n] : c.damage) damage_block(stored, c.len, c.p, b, n);

  PiecewiseSource outer(stored);
  RsDecodedSource src(outer, c.len, c.p);
  int32_t corrected = -1;
  ASSERT_EQ(src.scan(&corrected), c.scan);
  if (c.scan != 0) return;
  EXPECT_EQ(corrected, c.corrected);

  // In order, in pieces that straddle blocks, twice.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> got;
    uint8_t buf[1200];  // pieces of 1 to 1109 bytes
    size_t piece = 1;
    for (int64_t r; (r = src.read(buf, piece)) > 0; piece = piece % 997 + 113) got.insert(got.end(), buf, buf + r);
    EXPECT_EQ(got, inner);
    ASSERT_EQ(src.rewind(), 0);
  }

  // Out of order from several threads at once: whole reads up to the end.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      std::vector<uint8_t> buf(70000);
      for (int i = 0; i < 200; ++i) {
        const uint64_t off = rng() % (c.len + 10);
        const size_t n = static_cast<size_t>(rng() % buf.size());
        const int64_t r = src.read_at(off, buf.data(), n);
        const uint64_t expect = off >= c.len ? 0 : std::min<uint64_t>(n, c.len - off);
        if (r != static_cast<int64_t>(expect) ||
            !std::equal(buf.begin(), buf.begin() + static_cast<long>(expect), inner.begin() + static_cast<long>(off)))
          ++wrong[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// k = 247, 239, 231, 223 for p = 8, 16, 24, 32.
INSTANTIATE_TEST_SUITE_P(
    Blobs, RsStream,
    ::testing::Values(Case{"p8_intact_last_short", 8, 300000, {}, 0, 0},
                      Case{"p16_exact_blocks", 16, 239 * 1200, {}, 0, 0},
                      Case{"p24_one_short_block", 24, 100, {{0, 12}}, 0, 12},
                      Case{"p32_correctable_spread", 32, 223 * 5000 + 17, {{0, 16}, {1, 1}, {4000, 9}, {5000, 16}}, 0,
                           42},
                      Case{"p8_correctable_every_chunk", 8, 2'000'000,
                           {{0, 4}, {2047, 3}, {2048, 2}, {4097, 4}, {8096, 1}}, 0, 14},
                      Case{"p16_one_block_beyond", 16, 500000, {{3, 2}, {1000, 9}}, -1, 0},
                      Case{"p8_last_block_beyond", 8, 247 * 10 + 5, {{10, 5}}, -1, 0},
                      Case{"empty", 8, 0, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RsStreamErrors, ReadErrorWinsOverAFailedBlock) {
  const uint64_t len = 5'000'000;  // about ten pieces of the first pass: several rounds on few workers
  const std::vector<uint8_t> inner = random_bytes(len, 9);
  std::vector<uint8_t> stored = ref_rs_encode_blob(inner, 8);
  damage_block(stored, len, 8, 2, 5);  // beyond the block's reach
  const unsigned workers = worker_count();
  for (unsigned w : {1u, 3u, 16u}) {
    set_worker_count(w);
    {
      PiecewiseSource outer(stored);
      RsDecodedSource src(outer, len, 8);
      EXPECT_EQ(src.scan(nullptr), -1) << w;
    }
    // The same blob whose far end cannot be read: the read error is reported.
    PiecewiseSource failing(stored, stored.size() - 10);
    RsDecodedSource src(failing, len, 8);
    int32_t corrected = 7;
    EXPECT_EQ(src.scan(&corrected), -2) << w;
    EXPECT_EQ(corrected, 0);
  }
  set_worker_count(workers);
}

TEST(RsStreamErrors, ReadsFailWhenTheOuterSourceDoes) {
  const uint64_t len = 100000;
  const std::vector<uint8_t> inner = random_bytes(len, 10);
  const std::vector<uint8_t> stored = ref_rs_encode_blob(inner, 16);
  PiecewiseSource outer(stored);
  RsDecodedSource src(outer, len, 16);
  ASSERT_EQ(src.scan(nullptr), 0);
  outer.fail_from(60000);
  uint8_t buf[4096];
  EXPECT_EQ(src.read_at(0, buf, sizeof buf), 4096);
  EXPECT_EQ(src.read_at(len - 100, buf, 100), -1);
}

}  // namespace
