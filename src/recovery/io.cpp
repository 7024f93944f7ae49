/*
 * Moves bytes between files and memory at explicit offsets, and opens record files only where the
 * path names a regular file. The positional read and write loop until the whole range is done or a
 * call fails; the padded read and the prefix copy are built on them. No state is shared between
 * calls, since each one is given its descriptor and offset.
 */
#include "recovery/io.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <cerrno>

namespace ozarn {

namespace {
constexpr uint64_t IO_CHUNK = uint64_t{1} << 24;
}

bool pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t at) {
  while (n > 0) {
    int64_t r = os::pread(fd, out, static_cast<size_t>(std::min(n, IO_CHUNK)), static_cast<uint64_t>(at));
    if (r < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended before the range did. That is no system error, so errno is
    // set here to give the caller a cause to report.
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

bool copy_prefix(int from, uint64_t from_size, int to, uint64_t size) {
  // Space reserved at once is filled faster than a file grown page by
  // page; where the file system cannot, the size alone.
  if (size > 0 && os::allocate(to, size) != 0) return false;
  const uint64_t n = std::min(from_size, size);
  // In the kernel where it can (no copy through user space), else by hand.
  uint64_t done = 0;
  while (done < n) {
    const int64_t c = os::copy_range(from, to, done, static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30)));
    // Stopping here is not a failure: the loop below takes over at done, so bytes already copied
    // are not copied again.
    if (c <= 0) break;
    done += static_cast<uint64_t>(c);
  }
  std::vector<uint8_t> buf(uint64_t{8} << 20);
  for (uint64_t at = done; at < n; at += buf.size()) {
    const uint64_t len = std::min<uint64_t>(buf.size(), n - at);
    if (!pread_exact(from, buf.data(), len, at) || !pwrite_exact(to, buf.data(), len, at)) return false;
  }
  return true;
}

bool read_padded(int fd, uint64_t size, uint8_t* out, uint64_t n, uint64_t at) {
  // With size 1000, 256 bytes at 900 come out as 100 from the file and 156 zeros; from at = 1000
  // on, nothing is read and all are zeros.
  const uint64_t have = at < size ? std::min(n, size - at) : 0;
  if (have > 0 && !pread_exact(fd, out, have, at)) return false;
  std::memset(out + have, 0, n - have);
  return true;
}

RecordFile open_record_file(const char* path, Descriptor& out) {
  os::FileStatus st;
  if (os::path_status(path, &st) != 0) return RecordFile::ABSENT;
  if (!os::is_regular(st.mode)) return RecordFile::NOT_REGULAR;
  // Replaced by a FIFO since: NON_BLOCK keeps the open from waiting for a writer.
  const int fd = os::open(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return RecordFile::ABSENT;
  Descriptor d(fd);
  // Checked again on the descriptor itself, as the path may have come to name something else
  // between the first check and the open.
  if (os::fd_status(fd, &st) != 0 || !os::is_regular(st.mode)) return RecordFile::NOT_REGULAR;
  if (os::set_blocking(fd) != 0) return RecordFile::ABSENT;
  out.fd = fd;
  // The descriptor now belongs to out, so d must let go of it before going out of scope.
  d.fd = -1;
  return RecordFile::OPENED;
}

bool record_place_taken(const std::string& path) {
  os::FileStatus st;
  if (os::link_status(path.c_str(), &st) != 0) return false;
  return !os::is_regular(st.mode);
}

bool file_size_of(int fd, uint64_t* size) {
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0) return false;
  *size = st.size;
  return true;
}

}  // namespace ozarn
