// One large file's entry at -6: what one lzlib encoder needs (resident
// memory and speed on a member of real text), and the streaming entry
// encoder over several members with 1, 4 and all workers.  The memory the
// encoder itself needs is the floor of -c -6 with several workers: each
// worker holds one; everything else the entry holds stays within 64 MiB
// whatever the number of workers.
//
// The text is /usr/include (sorted, repeated as needed), as in
// scripts/bench_threads.sh.
#include <benchmark/benchmark.h>
#include <lzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blob/stream.h"
#include "common/workers.h"
#include "pipeline/entry_encode.h"

using namespace ozarn;

namespace {

constexpr size_t MEMBER = size_t{32} << 20;  // the split size at -6

const std::vector<uint8_t>& text(size_t n) {
  static std::vector<uint8_t> t;
  if (t.size() >= n) return t;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> one;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    one.insert(one.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (one.empty()) one.assign(1, 'x');
  t.clear();
  while (t.size() < n) t.insert(t.end(), one.begin(), one.end());
  t.resize(n);
  return t;
}

// The peak resident set is set back to the current one.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_resident_mib() {
  double kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %lf", &kib) == 1) break;
    std::fclose(f);
  }
  return kib / 1024.0;
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One encoder at a level compressing one 32 MiB member: its resident memory
// once the member is done (the growth of the process's resident set from
// before it was opened), and the speed.
void BM_EncoderOfOneMember(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& data = text(MEMBER);
  std::vector<uint8_t> out(65536);
  double need = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    LZ_Encoder* e = LZ_compress_open(static_cast<int>(COMPRESSION_LEVELS[level].dictionary_size),
                                     COMPRESSION_LEVELS[level].match_len_limit, 1LL << 62);
    size_t fed = 0;
    while (LZ_compress_finished(e) != 1) {
      const int ws = LZ_compress_write_size(e);
      if (fed < MEMBER && ws > 0) {
        fed += static_cast<size_t>(LZ_compress_write(e, data.data() + fed, std::min<int>(ws, static_cast<int>(MEMBER - fed))));
        if (fed == MEMBER) LZ_compress_finish(e);
      }
      if (LZ_compress_read(e, out.data(), static_cast<int>(out.size())) < 0) state.SkipWithError("lzlib failed");
    }
    need = std::max(need, resident_mib() - before);
    LZ_compress_close(e);
  }
  state.counters["encoder_MiB"] = need;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MEMBER));
}

struct CountingSink final : ByteSink {
  int write(const uint8_t*, size_t n) override {
    bytes += n;
    return 0;
  }
  int restart() override {
    bytes = 0;
    return 0;
  }
  uint64_t bytes = 0;
};

// The streaming entry encoder over 4 members at -6 with range(0) workers
// (0: all): wall time, and how far the resident set grew above what it was
// before (the text itself not counted).
void BM_LargeEntryAtLevel6(benchmark::State& state) {
  const std::vector<uint8_t>& data = text(4 * MEMBER);
  const unsigned saved = worker_count();
  set_worker_count(state.range(0) == 0 ? online_processors() : static_cast<unsigned>(state.range(0)));
  double grown = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    reset_peak();
    MemorySource src(data.data(), data.size());
    CountingSink sink;
    StreamedEntry se;
    if (encode_entry_stream(src, data.size(), 6, EncodeOptions{}, sink, se) != StreamEncodeStatus::ok)
      state.SkipWithError("encoding failed");
    grown = std::max(grown, peak_resident_mib() - before);
  }
  state.counters["workers"] = worker_count();
  state.counters["peak_growth_MiB"] = grown;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  set_worker_count(saved);
}

}  // namespace

BENCHMARK(BM_EncoderOfOneMember)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeEntryAtLevel6)->Arg(1)->Arg(4)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
