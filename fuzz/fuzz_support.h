// Helpers shared by the fuzz targets: silent diagnostics, the input as a
// read-only stream or as a file on disk, and a check that stops the run
// with a readable reason when an invariant breaks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/diag.h"
#include "common/file.h"

namespace ozarn_fuzz {

// The readers print their messages; the targets exercise them but do not
// read them.
inline void quiet() {
  static FILE* sink = std::fopen("/dev/null", "w");
  ozarn::set_streams(sink, sink);
}

// An invariant of the code under test: abort with the reason, so that
// libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);           \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

// The input as a read-only stream (fmemopen refuses an empty buffer, so an
// empty input becomes an empty temporary file).
inline ozarn::File memory_stream(const uint8_t* data, size_t size) {
  if (size == 0) return ozarn::File(std::tmpfile());
  return ozarn::File(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
}

// One scratch file per process, rewritten for every input and removed at exit.
inline const char* input_as_file(const uint8_t* data, size_t size) {
  static std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string p = std::string(dir) + "/ozarn-fuzz-XXXXXX";
    int fd = mkstemp(p.data());
    if (fd < 0) std::abort();
    close(fd);
    static std::string removed_at_exit = p;
    std::atexit([] { unlink(removed_at_exit.c_str()); });
    return p;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path.c_str();
}

}  // namespace ozarn_fuzz
