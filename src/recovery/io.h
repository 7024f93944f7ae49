// Positioned reads and writes on descriptors, and a descriptor owner.
#pragma once

#include <cstdint>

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

}  // namespace ozarn
