// Helpers shared by the fuzz targets: silent diagnostics, the input as a
// read-only stream or as a file on disk, and a check that stops the run
// with a readable reason when an invariant breaks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// A copy of an archive image whose entry headers carry correct CRC-32s,
// walking the entries as the readers do (path length at 0, stored size at
// 14, CRC-32 of bytes [0, crc_at) at crc_at).  Mutations of the header
// fields then reach the checks behind the CRC-32.
inline std::vector<uint8_t> with_header_crcs(const uint8_t* data, size_t size, size_t header_size, size_t crc_at,
                                             uint32_t (*crc)(const uint8_t*, size_t)) {
  std::vector<uint8_t> b(data, data + size);
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  for (size_t pos = 16; pos + header_size <= b.size();) {
    const uint64_t path_len = le(pos, 2);
    if (path_len == 0) break;
    const uint32_t c = crc(b.data() + pos, crc_at);
    for (int i = 0; i < 4; ++i) b[pos + crc_at + i] = static_cast<uint8_t>(c >> (8 * i));
    const uint64_t room = b.size() - pos - header_size, stored = le(pos + 14, 8);
    if (path_len > room || stored > room - path_len) break;
    pos += header_size + path_len + stored;
  }
  return b;
}

}  // namespace ozarn_fuzz
