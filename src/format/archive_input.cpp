#include "format/archive_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

constexpr uint64_t READ_CHUNK = uint64_t{1} << 30;
// The cursor's buffer: a header, its path and a small blob in one read.
constexpr size_t CURSOR_BUFFER = size_t{64} << 10;

}  // namespace

std::unique_ptr<FileInput> FileInput::open(const char* path, bool* not_regular) {
  *not_regular = false;
  // Non-blocking, so that a FIFO does not wait for a writer here.
  const int fd = os::open(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return nullptr;
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || !os::is_regular(st.mode)) {
    const int e = os::is_directory(st.mode) ? EISDIR : EINVAL;
    os::close(fd);
    *not_regular = true;
    errno = e;
    return nullptr;
  }
  os::set_blocking(fd);
  return std::unique_ptr<FileInput>(new FileInput(fd, st.size));
}

FileInput::~FileInput() { os::close(fd_); }

uint64_t FileInput::read_at(uint64_t at, void* out, uint64_t n) const {
  auto* p = static_cast<uint8_t*>(out);
  uint64_t done = 0;
  while (done < n) {
    const int64_t got = os::pread(fd_, p + done, static_cast<size_t>(std::min(n - done, READ_CHUNK)), at + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

uint64_t StreamInput::read_at(uint64_t at, void* out, uint64_t n) const {
  if (at >= size_) return 0;
  n = std::min(n, size_ - at);
  std::lock_guard<std::mutex> lock(mu_);
  if (at > static_cast<uint64_t>(INT64_MAX) || file_seek(f_, static_cast<int64_t>(at)) != 0) return 0;
  return read_bytes(f_, out, n);
}

uint64_t MemoryInput::read_at(uint64_t at, void* out, uint64_t n) const {
  if (at >= size_) return 0;
  n = std::min(n, size_ - at);
  std::memcpy(out, data_ + at, static_cast<size_t>(n));
  return n;
}

uint64_t InputCursor::read(void* out, uint64_t n) {
  auto* p = static_cast<uint8_t*>(out);
  uint64_t done = 0;
  while (done < n) {
    if (pos_ >= base_ && pos_ < base_ + buf_.size()) {
      const uint64_t in = pos_ - base_;
      const uint64_t take = std::min<uint64_t>(n - done, buf_.size() - in);
      std::memcpy(p + done, buf_.data() + in, static_cast<size_t>(take));
      done += take, pos_ += take;
      continue;
    }
    const uint64_t want = n - done;
    if (want >= CURSOR_BUFFER) {
      // Too large to be worth the buffer: straight into place.
      const uint64_t got = in_.read_at(pos_, p + done, want);
      done += got, pos_ += got;
      break;
    }
    buf_.resize(CURSOR_BUFFER);
    const uint64_t got = in_.read_at(pos_, buf_.data(), buf_.size());
    buf_.resize(static_cast<size_t>(got));
    base_ = pos_;
    if (got == 0) break;
  }
  return done;
}

}  // namespace ozarn
