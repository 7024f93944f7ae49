// Speed of the resynchronising scan for the next entry header, through a
// file as the repair reads it, over 64 MiB that hold no header: random bytes
// (what compressed blobs look like), text (stored files) and zeros (wiped
// media); a whole walk over a damaged archive against a strict walk of the
// clean one; and the syndrome lookup that corrects one damaged header.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/file.h"
#include "format/checksum.h"
#include "format/entry_iterator.h"
#include "format/header_fix.h"

namespace {

using namespace ozarn;

constexpr size_t SIZE = size_t{64} << 20;

File file_of(int kind) {
  std::vector<uint8_t> v(SIZE);
  std::mt19937 rng(7);
  if (kind == 0) {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  } else if (kind == 1) {
    const std::string line = "static inline int example_function(struct context *ctx, unsigned long flags);\n";
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(line[(i * 7 + i / 977) % line.size()]);
  }
  File f(std::tmpfile());
  std::fwrite(v.data(), 1, v.size(), f.get());
  std::fflush(f.get());
  return f;
}

void BM_scan(benchmark::State& state) {
  File f = file_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scan_for_header(f.get(), 16, SIZE, current_header_layout()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SIZE));
  state.SetLabel(state.range(0) == 0 ? "random" : state.range(0) == 1 ? "text" : "zeros");
}
BENCHMARK(BM_scan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// An archive of 4,096 stored entries of 4 KiB; with damage, every 16th
// header is wiped (the walk scans through its blob to the next header) and
// every 16th other one has two flipped bits (corrected).
File archive_of(bool damaged) {
  File f(std::tmpfile());
  write_archive_header(f.get(), 4096, ARCHIVE_VERSION);
  std::mt19937 rng(9);
  std::vector<uint8_t> blob(4096);
  for (int i = 0; i < 4096; ++i) {
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    EntryRecord rec;
    rec.path = "dir/file" + std::to_string(i);
    rec.original_size = rec.stored_size = rec.payload_size = blob.size();
    const int64_t at = file_tell(f.get());
    write_entry_header(f.get(), rec);
    std::fwrite(blob.data(), 1, blob.size(), f.get());
    if (!damaged || i % 8 != 0) continue;
    const int64_t end = file_tell(f.get());
    uint8_t h[ENTRY_HEADER_SIZE] = {};
    file_seek(f.get(), at);
    if (i % 16 == 0) {
      std::fwrite(h, 1, sizeof h, f.get());
    } else {
      read_bytes(f.get(), h, sizeof h);
      h[9] ^= 0x20, h[40] ^= 0x01;
      file_seek(f.get(), at);
      std::fwrite(h, 1, sizeof h, f.get());
    }
    file_seek(f.get(), end);
  }
  std::fputc(0, f.get()), std::fputc(0, f.get());
  std::fflush(f.get());
  return f;
}

void BM_walk(benchmark::State& state) {
  const bool damaged = state.range(0) != 0;
  File f = archive_of(damaged);
  const uint64_t size = static_cast<uint64_t>(file_size(f.get()));
  size_t entries = 0;
  for (auto _ : state) {
    EntryIterator it(f.get(), size, damaged ? WalkMode::SALVAGE : WalkMode::STRICT);
    entries = 0;
    while (it.next().kind == StepKind::ENTRY) ++entries;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel((damaged ? "salvage, damaged: " : "strict, clean: ") + std::to_string(entries) + " entries");
}
BENCHMARK(BM_walk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_correct_header(benchmark::State& state) {
  uint8_t h[80];
  std::mt19937 rng(3);
  for (auto& b : h) b = static_cast<uint8_t>(rng());
  const uint32_t c = crc32(h, 76);
  for (int i = 0; i < 4; ++i) h[76 + i] = static_cast<uint8_t>(c >> (8 * i));
  BitFlips flips;
  find_bit_flips(h, 76, &flips);  // builds the table once
  uint32_t bit = 0;
  for (auto _ : state) {
    uint8_t d[80];
    std::copy(h, h + 80, d);
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    d[(bit * 13 + 1) % 80] ^= 0x10;
    benchmark::DoNotOptimize(correct_header_bits(d, 76));
    bit = (bit + 1) % 640;
  }
}
BENCHMARK(BM_correct_header);

}  // namespace
