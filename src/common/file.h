// RAII ownership of C streams, and the few file-system helpers shared by the
// operations.  Positions and sizes are 64-bit throughout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace ozarn {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

inline File open_file(const char* path, const char* mode) { return File(std::fopen(path, mode)); }

// Closes the stream now and reports the result of fclose (0 or EOF); the
// File is empty afterwards.
int close_file(File& f);

// Size of an open file in bytes, or -1 when it cannot be taken.  The
// position of the stream is left unchanged.
int64_t file_size(FILE* f);

// Current position, or -1.
int64_t file_tell(FILE* f);

// Absolute and relative seeks; 0 on success.
int file_seek(FILE* f, int64_t offset);
int file_skip(FILE* f, int64_t delta);

// Reads exactly n bytes; returns the number of bytes actually read.
uint64_t read_bytes(FILE* f, void* buf, uint64_t n);

// Flushes the stream and commits the file to stable storage (fsync); 0 on success.
int flush_and_sync(FILE* f);

}  // namespace ozarn
