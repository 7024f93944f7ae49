// Throughput of the checksum paths over buffers from a header's size up to
// a large payload.  Compare SHA-256 with `openssl speed -evp sha256`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "format/checksum.h"
#include "format/checksum_paths.h"

namespace {

using namespace ozarn;

// Every benchmark passes a checksum function to run(), which times it over the first n bytes of
// one shared pseudo-random buffer, n being the benchmark's argument. The buffer is filled once, on
// first use and before the timed loop starts, and its fixed seed gives all paths the same bytes.
// Benchmarks of instruction-specific paths check the processor first and skip themselves if it
// lacks support.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(16 << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  const auto& data = buffer();
  // Not checked against the buffer, so no registered size may exceed its 16 MiB.
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(fn(data.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_crc16(benchmark::State& s) { run(s, [](const uint8_t* p, size_t n) { return crc16(p, n); }); }
void BM_crc16_portable(benchmark::State& s) {
  run(s, [](const uint8_t* p, size_t n) { return crc16_update_portable(0xFFFF, p, n); });
}
void BM_crc16_clmul(benchmark::State& s) {
  // Must come before run(), since executing an unsupported instruction would kill the whole
  // benchmark process.
  if (!cpu_has_clmul()) return s.SkipWithError("no PCLMULQDQ");
  run(s, [](const uint8_t* p, size_t n) { return crc16_update_clmul(0xFFFF, p, n); });
}
void BM_crc32(benchmark::State& s) { run(s, [](const uint8_t* p, size_t n) { return crc32(p, n); }); }
void BM_crc32_portable(benchmark::State& s) { run(s, [](const uint8_t* p, size_t n) { return crc32_portable(p, n); }); }
void BM_crc32_clmul(benchmark::State& s) {
  if (!cpu_has_clmul()) return s.SkipWithError("no PCLMULQDQ");
  run(s, [](const uint8_t* p, size_t n) { return crc32_clmul(p, n); });
}

template <void (*Fn)(const uint8_t*, size_t, uint8_t*)>
void BM_sha(benchmark::State& s) {
  run(s, [](const uint8_t* p, size_t n) {
    uint8_t out[32];
    Fn(p, n, out);
    // One digest byte is enough to give DoNotOptimize a result that depends on the hash.
    return out[0];
  });
}
// Wraps BM_sha because the template itself makes no processor check.
void BM_sha256_shani(benchmark::State& s) {
  if (!cpu_has_sha_ni()) return s.SkipWithError("no SHA extensions");
  BM_sha<sha256_shani>(s);
}

// The largest size, 16 << 20, reads exactly the whole buffer; raising it means enlarging buffer()
// too.
#define SIZES Arg(76)->Arg(1024)->Arg(16384)->Arg(1 << 20)->Arg(16 << 20)
BENCHMARK(BM_crc16)->SIZES;
BENCHMARK(BM_crc16_portable)->SIZES;
BENCHMARK(BM_crc16_clmul)->SIZES;
BENCHMARK(BM_crc32)->SIZES;
BENCHMARK(BM_crc32_portable)->SIZES;
BENCHMARK(BM_crc32_clmul)->SIZES;
BENCHMARK(BM_sha<sha256>)->SIZES;
BENCHMARK(BM_sha<sha256_portable>)->SIZES;
BENCHMARK(BM_sha256_shani)->SIZES;

}  // namespace
