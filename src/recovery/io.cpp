#include "recovery/io.h"

#include <algorithm>
#include <cerrno>

namespace ozarn {

namespace {
constexpr uint64_t IO_CHUNK = uint64_t{1} << 24;
}

bool pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t at) {
  while (n > 0) {
    int64_t r = os::pread(fd, out, static_cast<size_t>(std::min(n, IO_CHUNK)), static_cast<uint64_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    out += r, n -= static_cast<uint64_t>(r), at += static_cast<uint64_t>(r);
  }
  return true;
}

bool pwrite_exact(int fd, const uint8_t* p, uint64_t n, uint64_t at) {
  while (n > 0) {
    int64_t w = os::pwrite(fd, p, static_cast<size_t>(std::min(n, IO_CHUNK)), static_cast<uint64_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w, n -= static_cast<uint64_t>(w), at += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace ozarn
