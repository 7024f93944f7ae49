// The recovery record's field kernels: one multiply-add of a block into a
// parity accumulator (the whole cost of making a record is r of these per
// archive block), on the processor's kernel and the portable one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "recovery/gf256.h"
#include "recovery/gf65536.h"

namespace {

template <void (*Kernel)(uint8_t, const uint8_t*, uint8_t*, size_t)>
void BM_MulAdd(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n), dst(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t c = 3;
  for (auto _ : state) {
    Kernel(c, src.data(), dst.data(), n);
    c = static_cast<uint8_t>(c * 5 + 1) | 1;
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.SetLabel(Kernel == ozarn::gf256_mul_add ? ozarn::gf256_kernel_name() : "portable");
}

BENCHMARK(BM_MulAdd<ozarn::gf256_mul_add>)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MulAdd<ozarn::gf256_mul_add_portable>)->Arg(1024)->Arg(4096)->Arg(65536);

// GF(2^16): 32 source blocks of n bytes summed into one accumulator (one
// piece of a batch when a record is made or used).
template <void (*Kernel)(const ozarn::Gf16Tables* const*, const uint8_t* const*, size_t, uint8_t*, size_t)>
void BM_Gf16DotAdd(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)), count = 32;
  std::vector<std::vector<uint8_t>> src(count, std::vector<uint8_t>(n));
  std::vector<const uint8_t*> p;
  std::vector<ozarn::Gf16Tables> t(count);
  for (size_t s = 0; s < count; ++s) {
    for (size_t i = 0; i < n; ++i) src[s][i] = static_cast<uint8_t>(i * 131 + s * 7);
    ozarn::gf16_tables(static_cast<uint16_t>(s * 2654435761u), t[s]);
    p.push_back(src[s].data());
  }
  std::vector<const ozarn::Gf16Tables*> tp;
  for (const ozarn::Gf16Tables& x : t) tp.push_back(&x);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    Kernel(tp.data(), p.data(), count, dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * n));
  state.SetLabel(Kernel == ozarn::gf16_dot_add ? ozarn::gf16_kernel_name() : "portable");
}

BENCHMARK(BM_Gf16DotAdd<ozarn::gf16_dot_add>)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Gf16DotAdd<ozarn::gf16_dot_add_portable>)->Arg(16384);

}  // namespace

// Whole records on a real archive named by RECOVERY_BENCH_ARCHIVE (skipped
// without it): making one, and restoring a copy damaged by a zeroed range
// of half the record's size.  Run alone under /usr/bin/time -v for the
// memory of the record work without the reading that -t adds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diag.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "recovery/record.h"

namespace {

const char* bench_archive() {
  // OZARN_THREADS as the program takes it.
  unsigned n = 0;
  if (const char* w = std::getenv("OZARN_THREADS"); w && ozarn::parse_worker_count(w, &n)) ozarn::set_worker_count(n);
  return std::getenv("RECOVERY_BENCH_ARCHIVE");
}

// The archive of the benchmark, its size counted per iteration; null (the
// benchmark skipped) without one.
const char* archive_for(benchmark::State& state) {
  const char* a = bench_archive();
  if (!a) {
    state.SkipWithError("RECOVERY_BENCH_ARCHIVE not set");
    return nullptr;
  }
  ozarn::checksum_init();
  ozarn::set_streams(std::fopen("/dev/null", "w"), stderr);
  struct stat st;
  stat(a, &st);
  state.counters["bytes"] = static_cast<double>(st.st_size);
  return a;
}

void BM_WriteRecord(benchmark::State& state) {
  const char* a = archive_for(state);
  if (!a) return;
  for (auto _ : state)
    if (ozarn::write_recovery_record(a, 10) != 0) state.SkipWithError("record not written");
}

// Every block of an intact archive against its record (what -t does first).
void BM_CheckIntact(benchmark::State& state) {
  const char* a = archive_for(state);
  if (!a) return;
  for (auto _ : state) {
    ozarn::RestoredImage image(a);
    if (image.verdict != ozarn::RecordVerdict::INTACT) state.SkipWithError("the archive is not intact");
  }
}

void BM_RestoreImage(benchmark::State& state) {
  const char* a = archive_for(state);
  if (!a) return;
  for (auto _ : state) {
    ozarn::RestoredImage image(a);
    if (image.verdict != ozarn::RecordVerdict::RESTORED) state.SkipWithError("the archive needs no restoration, or failed");
  }
}

BENCHMARK(BM_WriteRecord)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CheckIntact)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RestoreImage)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
