// Positioned reads and writes on descriptors, and a descriptor owner.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace ozarn {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f = -1) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) os::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Exactly n bytes at `at`; false (errno set) on an error or the end of the file.
bool pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t at);
// All n bytes at `at`; false (errno set) otherwise.
bool pwrite_exact(int fd, const uint8_t* p, uint64_t n, uint64_t at);
// A file of `size` bytes at `to` (empty before) that starts with the
// first min(from_size, size) bytes of `from`, zeros after them.
bool copy_prefix(int from, uint64_t from_size, int to, uint64_t size);
// Bytes [at, at+n) of a file of `size` bytes, zeros past its end.
bool read_padded(int fd, uint64_t size, uint8_t* out, uint64_t n, uint64_t at);

enum class RecordFile { ABSENT, NOT_REGULAR, OPENED };
// Opens a record for reading: never a FIFO, device or directory (those are
// refused before they are opened, and the open itself cannot block).
RecordFile open_record_file(const char* path, Descriptor& out);
// Something other than a regular file (or a link to one) has the record's
// name: a record written there would replace it.
bool record_place_taken(const std::string& path);
// The size of an open file; false when it cannot be taken.
bool file_size_of(int fd, uint64_t* size);

}  // namespace ozarn
