// What noting progress costs per call: with no progress line (the error
// stream is no terminal, the usual scripted case) and with one drawn on a
// pseudo-terminal, from one thread and from several at once (each entry
// streamed on a worker notes its own reading).  And a source read in
// codeword-sized pieces, plain and through ProgressSource.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "blob/stream.h"
#include "common/diag.h"
#include "common/progress.h"

using namespace ozarn;

namespace {

// The error stream on a pseudo-terminal while alive, so that a Progress
// made meanwhile is active; nothing is read from the other side (the line
// is drawn four times a second at most, far less than the buffer holds).
class OnTerminal {
 public:
  OnTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name) err_ = std::fopen(name, "w");
    if (err_) set_streams(nullptr, err_);
  }
  ~OnTerminal() {
    set_streams(nullptr, nullptr);
    if (err_) std::fclose(err_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return err_ != nullptr; }

 private:
  int master_ = -1;
  FILE* err_ = nullptr;
};

void BM_NoteIdle(benchmark::State& state) {
  for (auto _ : state) progress_note(1);
  progress_note(-static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NoteIdle)->Threads(1)->Threads(8);

// A progress line for the rest of the run, made by the first call.
bool progress_active() {
  static OnTerminal terminal;
  static Progress progress(uint64_t{1} << 62);
  return terminal.ok();
}

void BM_NoteActive(benchmark::State& state) {
  if (!progress_active()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  for (auto _ : state) progress_note(1);
}
BENCHMARK(BM_NoteActive)->Threads(1)->Threads(8);

// Reading 4 KiB pieces (a small codeword) of 64 MiB.
template <bool noted>
void BM_ReadPieces(benchmark::State& state) {
  std::vector<uint8_t> data(size_t{64} << 20, 'x');
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    MemorySource plain(data.data(), data.size());
    ProgressSource through(plain, data.size());
    ByteSource& src = noted ? static_cast<ByteSource&>(through) : plain;
    while (src.read(buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadPieces<false>)->Name("BM_ReadPieces/plain");
BENCHMARK(BM_ReadPieces<true>)->Name("BM_ReadPieces/progress_source");

}  // namespace
