// Parity register throughput: blob encoding and the clean-codeword check per
// code family.  Target for the default code (id 80, m = 22, t = 8): 1 GB/s
// for both on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "bch/encode.h"
#include "bch/gf.h"
#include "bch/register_paths.h"

using namespace ozarn;

namespace {

std::vector<uint8_t> random_data(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

constexpr size_t BLOB = 4 << 20;  // 4 MiB: several codewords even at m = 22

// Encoding a whole blob (parity of every codeword plus the data copy).
void BM_EncodeBlob(benchmark::State& state) {
  const BchCode& code = *bch_code_by_id(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint8_t> src = random_data(BLOB);
  std::vector<uint8_t> dst(bch_protected_size(src.size(), code));
  for (auto _ : state) {
    benchmark::DoNotOptimize(bch_encode_blob(src.data(), src.size(), code, dst.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
  state.SetLabel("m=" + std::to_string(code.m) + " t=" + std::to_string(code.t) + " (target 1 GB/s for id 80)");
}

// The validity check a decoder runs first on every codeword: the remainder
// of data ‖ parity, zero for a clean codeword.
void BM_CleanCodewordCheck(benchmark::State& state) {
  const BchCode& code = *bch_code_by_id(static_cast<uint32_t>(state.range(0)));
  const BchEncoder* enc = bch_encoder_for(code);
  const uint64_t k = bch_data_bytes(code), p = bch_parity_bytes(code);
  const std::vector<uint8_t> src = random_data(BLOB);
  std::vector<uint8_t> blob(bch_protected_size(src.size(), code));
  bch_encode_blob(src.data(), src.size(), code, blob.data());
  std::vector<uint8_t> rem(p);
  for (auto _ : state) {
    uint64_t pos = 0, at = 0;
    bool clean = true;
    while (pos < src.size()) {
      const uint64_t c = std::min<uint64_t>(k, src.size() - pos);
      bch_remainder(blob.data() + at, c, blob.data() + at + c, *enc, rem.data());
      clean = clean && rem[0] == 0;
      pos += c;
      at += c + p;
    }
    benchmark::DoNotOptimize(clean);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
  state.SetLabel("m=" + std::to_string(code.m) + " t=" + std::to_string(code.t) + " (target 1 GB/s for id 80)");
}

// One feeding path of the register on its own over whole codewords of the
// code (range(1) indexes bch_feed_paths: 0 slicing, 1 clmul128, 2 clmul256).
void BM_FeedPath(benchmark::State& state) {
  const BchCode& code = *bch_code_by_id(static_cast<uint32_t>(state.range(0)));
  const std::vector<BchFeedPath> paths = bch_feed_paths(*bch_encoder_for(code));
  if (static_cast<size_t>(state.range(1)) >= paths.size()) {
    state.SkipWithError("path not offered by this processor");
    return;
  }
  BchEncoder enc = *bch_encoder_for(code);
  enc.feed = paths[state.range(1)].feed;
  const uint64_t k = bch_data_bytes(code);
  const std::vector<uint8_t> src = random_data(k + bch_parity_bytes(code));
  for (auto _ : state) benchmark::DoNotOptimize(bch_is_codeword(src.data(), k, src.data() + k, enc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k));
  state.SetLabel(std::string(paths[state.range(1)].name) + " m=" + std::to_string(code.m) +
                 " t=" + std::to_string(code.t));
}

// Evaluating a remainder register at one field element (one syndrome).
void BM_EvalRemainder(benchmark::State& state) {
  const BchCode& code = *bch_code_by_id(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint8_t> rem = random_data(bch_parity_bytes(code));
  const uint32_t poly = bch_primitive_poly(code.m);
  uint32_t x = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bch_eval_remainder(rem.data(), code.parity_bits, x, poly, code.m));
    x = (x * 5 + 1) & code.n;
  }
  state.SetLabel("m=" + std::to_string(code.m) + " t=" + std::to_string(code.t));
}
BENCHMARK(BM_EvalRemainder)->Arg(11)->Arg(80)->Arg(82);

// id 80: m = 22, t = 8 (default); 77: t = 1; 82: t = 32 (m = 22);
// 26 and 28: m = 13, t = 8 and 32; 44 and 46: m = 16, t = 8 and 32.
#define CODES Arg(80)->Arg(77)->Arg(82)->Arg(26)->Arg(28)->Arg(44)->Arg(46)
BENCHMARK(BM_EncodeBlob)->CODES;
BENCHMARK(BM_CleanCodewordCheck)->CODES;
BENCHMARK(BM_FeedPath)->ArgsProduct({{77, 26, 80, 45, 81, 28, 46, 58, 70, 82, 11}, {0, 1, 2}});

}  // namespace
