// The POSIX calls some tests make, for the Windows test build.  Those the
// tests only make where they do not run on Windows (symbolic and hard
// links, FIFOs, file-size limits) fail here with ENOSYS, so that the tests
// compile as they are and skip with their reason; those Windows can stand
// in for (a read-only stream over bytes, a positional read) work.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/fs.h"

inline int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
inline int link(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
inline int mkfifo(const char*, unsigned) {
  errno = ENOSYS;
  return -1;
}
// No link is ever met there: its status is that of the file.
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
#ifndef S_ISLNK
#define S_ISLNK(m) false
#endif
inline unsigned geteuid() { return 1; }  // never the superuser

// A stream reading size bytes of buf (mode "rb" only), through a
// temporary file.
inline FILE* fmemopen(void* buf, size_t size, const char*) {
  FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (std::fwrite(buf, 1, size, f) != size || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

inline int64_t pread(int fd, void* buf, size_t n, int64_t offset) {
  return ozarn::os::pread(fd, buf, n, static_cast<uint64_t>(offset));
}

using rlim_t = uint64_t;

namespace ozarn_test {

// No file-size limit can be set: the tests that need one skip before they
// build one.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t) {}
};

}  // namespace ozarn_test

// Skips the rest of a test on Windows, saying what it needs that Windows
// lacks.
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
