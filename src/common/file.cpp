/*
 * Opens, reads, writes, measures and removes files on top of the platform layer, through both
 * stdio streams and raw descriptors. Whole-file reading goes through open_input_file, which relies
 * on open_long_path for paths beyond the system's length limit. Failures mostly come back as
 * negative results, with errno saved across the cleanup calls that could overwrite it. Nothing is
 * shared between calls; a descriptor or stream handed out belongs to the caller.
 */
#include "common/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"

namespace ozarn {

namespace {
constexpr size_t READ_CHUNK = 65536;
}  // namespace

File open_file(const char* path, const char* mode) { return File(os::fopen(path, mode)); }

int close_file(File& f) {
  // Released before closing, so that File cannot close the stream a second time. The result of
  // fclose matters after writing: it can be the first report that buffered data did not reach the
  // file.
  FILE* raw = f.release();
  return raw ? std::fclose(raw) : 0;
}

int64_t file_size(FILE* f) {
  if (!f) return -1;
  // Bytes still in the stdio buffer are not yet part of the size the descriptor reports.
  if (std::fflush(f) != 0) return -1;
  os::FileStatus st;
  if (os::fd_status(os::fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.size);
}

int64_t file_tell(FILE* f) { return os::ftell(f); }

int file_seek(FILE* f, int64_t offset) {
  if (offset < 0) return -1;
  return os::fseek(f, offset, SEEK_SET) == 0 ? 0 : -1;
}

int file_skip(FILE* f, int64_t delta) { return os::fseek(f, delta, SEEK_CUR) == 0 ? 0 : -1; }

uint64_t read_bytes(FILE* f, void* buf, uint64_t n) {
  uint64_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < n) {
    size_t want = static_cast<size_t>(n - done > (1u << 30) ? (1u << 30) : n - done);
    size_t got = std::fread(p + done, 1, want, f);
    done += got;
    // A short count means end of file or an error; the caller gets only the count and must ask the
    // stream which it was.
    if (got < want) break;
  }
  return done;
}

int open_long_path(const std::string& path, int flags) {
  if (path.size() < os::PATH_LIMIT) return os::open(path.c_str(), flags);
  // Cut at a '/' before os::PATH_LIMIT, open that directory, go on from there.
  int dir = os::CWD;
  size_t pos = 0;
  while (path.size() - pos >= os::PATH_LIMIT) {
    // The search starts at pos + PATH_LIMIT - 2, so a piece has at most PATH_LIMIT - 2 characters
    // and fits with its terminator. A single component too long to hold a '/' in that range fails
    // with ENAMETOOLONG.
    size_t cut = path.rfind('/', pos + os::PATH_LIMIT - 2);
    if (cut == std::string::npos || cut < pos) {
      if (dir != os::CWD) os::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    // For an absolute path whose only '/' in range is the first character, the piece would be
    // empty; the root is opened instead.
    std::string piece = cut == pos ? std::string("/") : path.substr(pos, cut - pos);
    int next = os::open_at(dir, piece.c_str(), os::READ | os::DIRECTORY);
    int e = errno;
    if (dir != os::CWD) os::close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
    pos = cut + 1;
  }
  int fd = os::open_at(dir, path.c_str() + pos, flags);
  int e = errno;
  if (dir != os::CWD) os::close(dir);
  errno = e;
  return fd;
}

int open_input_file(const char* path, uint64_t* size) {
  int fd = open_long_path(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return -1;
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || !os::is_regular(st.mode)) {
    os::close(fd);
    errno = EINVAL;
    return -1;
  }
  *size = st.size;
  return fd;
}

// Returns 0 when the bytes read match the size found at opening, 2 when the file grew or shrank
// meanwhile (out holds what was read), 1 when it exceeds limit, and -1 with errno on failure.
int read_whole_file(const char* path, std::vector<uint8_t>& out, uint64_t limit) {
  out.clear();
  uint64_t size = 0;
  int fd = open_input_file(path, &size);
  if (fd < 0) return -1;
  if (size > limit) {
    os::close(fd);
    return 1;
  }
  // Read straight into a buffer of the file's size; what a growing file
  // adds beyond it is appended from a small buffer (no reallocation of the
  // whole data in the common case).
  size_t used = 0;
  out.resize(static_cast<size_t>(size));
  uint8_t extra[READ_CHUNK];
  for (;;) {
    // With a size of 10 and 12 bytes present, the first 10 land in out; then used == out.size(),
    // and the last 2 go through extra, giving 2 as the result.
    bool tail = used == out.size();
    uint8_t* dst = tail ? extra : out.data() + used;
    size_t room = tail ? sizeof extra : out.size() - used;
    int64_t n = os::read(fd, dst, room);
    if (n < 0) {
      int e = errno;
      os::close(fd);
      out.clear();
      out.shrink_to_fit();
      errno = e;
      return -1;
    }
    if (n == 0) break;
    if (tail) out.insert(out.end(), extra, extra + n);
    used += static_cast<size_t>(n);
    // Checked again here because the file may grow past limit after its size was taken.
    if (used > limit) {
      os::close(fd);
      out.clear();
      out.shrink_to_fit();
      return 1;
    }
  }
  os::close(fd);
  out.resize(used);
  return used != size ? 2 : 0;
}

int open_regular_for_reading(const char* path, File& out) {
  // Non-blocking, so that a FIFO does not wait for a writer here.
  int fd = os::open(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return -1;
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || !os::is_regular(st.mode)) {
    int e = os::is_directory(st.mode) ? EISDIR : EINVAL;
    os::close(fd);
    errno = e;
    return -2;
  }
  os::set_blocking(fd);
  File f(os::fdopen(fd, "rb"));
  if (!f) {
    int e = errno;
    os::close(fd);
    errno = e;
    return -1;
  }
  out = std::move(f);
  return 0;
}

PathKind path_kind(const char* path) {
  os::FileStatus st;
  // Only a missing path counts as none; one that cannot be examined for another reason is other,
  // so it is not mistaken for a free name.
  if (os::link_status(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::none : PathKind::other;
  return os::is_regular(st.mode) ? PathKind::regular : PathKind::other;
}

bool file_stamp(const char* path, FileStamp* out) {
  os::FileStatus st;
  if (os::path_status(path, &st) != 0) return false;
  out->device = st.device;
  out->inode = st.inode;
  out->size = st.size;
  out->mtime_ns = os::mtime_ns(st);
  return true;
}

int remove_regular_file(const char* path) {
  if (os::unlink(path) != 0) return -1;
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // "b" gives ".", "/b" gives "/" and "a/b" gives "a". Syncing that directory makes the removal
  // durable, but its failure does not change the result.
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const int fd = os::open(dir.c_str(), os::READ | os::DIRECTORY);
  if (fd >= 0) {
    os::sync(fd);
    os::close(fd);
  }
  return 0;
}

namespace {

constexpr size_t HOLE_BLOCK = 4096;

// If the first byte is zero and each byte equals the next, all are zero.
bool all_zero(const uint8_t* p, size_t n) { return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

// n bytes at offset at of fd.
int pwrite_fully(int fd, const uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    const int64_t w = os::pwrite(fd, p, std::min<size_t>(n, size_t{1} << 30), at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of no bytes sets no errno, and retrying could loop forever, so it is reported as a
      // full disk.
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    p += w, n -= static_cast<size_t>(w), at += static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

// Skipped blocks are left unwritten, so the file must hold no older data there. With 10000 bytes
// whose second block is zero, 0-4096 and 8192-10000 are written; the short last block is written
// even if zero.
int write_with_holes(int fd, const uint8_t* data, size_t size) {
  // Runs of blocks that hold data are written in one piece each.
  size_t run = 0;  // where the pending run of data blocks starts
  for (size_t at = 0; at < size; at += HOLE_BLOCK) {
    const size_t n = std::min(HOLE_BLOCK, size - at);
    if (n < HOLE_BLOCK || !all_zero(data + at, n)) continue;
    if (run < at && pwrite_fully(fd, data + run, at - run, run) != 0) return -1;
    run = at + n;
  }
  if (run < size && pwrite_fully(fd, data + run, size - run, run) != 0) return -1;
  // When the data ends in a hole, no write has reached the end, so the length is set explicitly.
  return run == size && size > 0 ? os::truncate(fd, size) : 0;
}

int flush_and_sync(FILE* f) {
  // The flush must come first: sync covers only what has already left the stdio buffer.
  if (std::fflush(f) != 0) return -1;
  if (os::sync(os::fileno(f)) != 0) return -1;
  return 0;
}

int open_unlinked_temporary(const char* prefix) {
  const std::string dir = os::temp_dir();
  const int fd = os::open(dir.c_str(), os::UNNAMED | os::READ_WRITE | os::EXCLUSIVE, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/" + prefix + "XXXXXX";
  const int named = os::make_temp(name);
  // Unlinked at once, so the file lasts only as long as its descriptor, like the unnamed one tried
  // first.
  if (named >= 0) os::unlink(name.c_str());
  return named;
}

std::string own_executable_path() { return os::executable_path(); }

}  // namespace ozarn
