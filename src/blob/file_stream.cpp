#include "blob/file_stream.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

// Up to n bytes at offset of fd: the count (0 at the end), -1 on an error.
int64_t pread_some(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  for (;;) {
    int64_t got = os::pread(fd, buf, n, static_cast<uint64_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

// All n bytes to fd, at its position (at < 0) or at offset at; 0 or -1
// with errno (ENOSPC when nothing more goes in).
int write_fully(int fd, const uint8_t* p, size_t n, int64_t at) {
  while (n > 0) {
    const int64_t w = at < 0 ? os::write(fd, p, n) : os::pwrite(fd, p, n, static_cast<uint64_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return 0;
}

}  // namespace

FileSource::~FileSource() {
  if (fd_ >= 0) os::close(fd_);
}

int64_t FileSource::read(uint8_t* buf, size_t n) {
  for (;;) {
    int64_t got = os::read(fd_, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

int64_t FileSource::read_at(uint64_t offset, uint8_t* buf, size_t n) { return pread_some(fd_, buf, n, offset); }

int FileSource::rewind() { return os::seek(fd_, 0, SEEK_SET) == 0 ? 0 : -1; }

int64_t InputRangeSource::read(uint8_t* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  if (want == 0) return 0;
  const uint64_t got = in_.read_at(offset_ + pos_, buf, want);
  if (got == 0) return -1;  // the range promised more
  pos_ += got;
  return static_cast<int64_t>(got);
}

int InputRangeSource::rewind() {
  pos_ = 0;
  return 0;
}

int64_t InputRangeSource::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= size_) return 0;
  return static_cast<int64_t>(in_.read_at(offset_ + offset, buf, std::min<uint64_t>(n, size_ - offset)));
}

StreamSink::StreamSink(FILE* f, bool sparse)
    : f_(f), start_(f ? file_tell(f) : -1), sparse_(sparse && f && std::fflush(f) == 0) {
  // Nothing lies past where a sparse sink starts, so that the zeros it
  // leaves out there read as zeros.
  if (sparse_ && start_ >= 0 && os::truncate(os::fileno(f_), static_cast<uint64_t>(start_)) != 0) sparse_ = false;
}

int StreamSink::write(const uint8_t* p, size_t n) {
  if (sparse_) {
    if (put_sparse(pos_, p, n) != 0) return -1;
    pos_ += n;
    return 0;
  }
  return std::fwrite(p, 1, n, f_) == n ? 0 : -1;
}

int StreamSink::restart() {
  // What was written is cut off, so that a shorter second output leaves
  // nothing of the first behind.
  pos_ = 0;
  end_.store(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_.clear();
  }
  if (std::fflush(f_) != 0 || os::truncate(os::fileno(f_), static_cast<uint64_t>(start_)) != 0) return -1;
  return file_seek(f_, start_);
}

bool StreamSink::prepare_write_at() { return ok() && std::fflush(f_) == 0; }

int StreamSink::write_at(uint64_t offset, const uint8_t* p, size_t n) {
  if (sparse_) return put_sparse(offset, p, n);
  return write_fully(os::fileno(f_), p, n, static_cast<int64_t>(static_cast<uint64_t>(start_) + offset));
}

namespace {

constexpr uint64_t HOLE_BLOCK = 4096;

bool all_zero(const uint8_t* p, size_t n) { return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

// The length of the piece of [i, n) that reaches the next block boundary of
// the file, and whether it is all zeros.
size_t block_piece(uint64_t at, const uint8_t* p, size_t i, size_t n, bool* zero) {
  const size_t len = static_cast<size_t>(std::min<uint64_t>(n - i, HOLE_BLOCK - (at + i) % HOLE_BLOCK));
  *zero = all_zero(p + i, len);
  return len;
}

// Zeros at [at, at + n) of fd over what may be there: the whole blocks as
// a hole where the system can make one, the rest written.
int clear_range(int fd, uint64_t at, const uint8_t* zeros, size_t n) {
  const uint64_t first = (at + HOLE_BLOCK - 1) / HOLE_BLOCK * HOLE_BLOCK;
  const uint64_t last = (at + n) / HOLE_BLOCK * HOLE_BLOCK;
  if (last <= first || os::make_hole(fd, first, last - first) != 0)
    return write_fully(fd, zeros, n, static_cast<int64_t>(at));
  if (first > at && write_fully(fd, zeros, static_cast<size_t>(first - at), static_cast<int64_t>(at)) != 0) return -1;
  const size_t tail = static_cast<size_t>(at + n - last);
  return tail > 0 ? write_fully(fd, zeros + (last - at), tail, static_cast<int64_t>(last)) : 0;
}

}  // namespace

// The parts of [begin, end) written before, in order; [begin, end) then
// counts as written.
std::vector<std::pair<uint64_t, uint64_t>> StreamSink::mark_written(uint64_t begin, uint64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<uint64_t, uint64_t>> hit;
  uint64_t merged_begin = begin, merged_end = end;
  auto it = written_.upper_bound(begin);
  if (it != written_.begin()) --it;
  while (it != written_.end() && it->first <= end) {
    if (it->second < begin) {
      ++it;
      continue;
    }
    const uint64_t b = std::max(it->first, begin), e = std::min(it->second, end);
    if (b < e) hit.emplace_back(b, e);
    merged_begin = std::min(merged_begin, it->first);
    merged_end = std::max(merged_end, it->second);
    it = written_.erase(it);
  }
  written_[merged_begin] = merged_end;
  return hit;
}

// Zeros where nothing was written are left out (nothing lies past where the
// sink starts, and settle_size gives the file its length); zeros over
// written bytes clear them.  The rest is written.
int StreamSink::put_sparse(uint64_t offset, const uint8_t* p, size_t n) {
  const int fd = os::fileno(f_);
  const uint64_t at = static_cast<uint64_t>(start_) + offset;
  const std::vector<std::pair<uint64_t, uint64_t>> before = mark_written(offset, offset + n);
  size_t i = 0;
  while (i < n) {
    bool zero = false, next_zero = false;
    size_t j = i + block_piece(at, p, i, n, &zero);
    while (j < n) {
      const size_t len = block_piece(at, p, j, n, &next_zero);
      if (next_zero != zero) break;
      j += len;
    }
    if (!zero) {
      if (write_fully(fd, p + i, j - i, static_cast<int64_t>(at + i)) != 0) return -1;
    } else {
      for (const auto& [b, e] : before) {
        const uint64_t lo = std::max<uint64_t>(b, offset + i), hi = std::min<uint64_t>(e, offset + j);
        if (lo < hi && clear_range(fd, static_cast<uint64_t>(start_) + lo, p + (lo - offset), hi - lo) != 0) return -1;
      }
    }
    i = j;
  }
  uint64_t end = end_.load();
  while (offset + n > end && !end_.compare_exchange_weak(end, offset + n)) {
  }
  return 0;
}

int StreamSink::settle_size() {
  if (!sparse_) return 0;
  const uint64_t want = static_cast<uint64_t>(start_) + end_.load();
  os::FileStatus st;
  if (os::fd_status(os::fileno(f_), &st) != 0) return -1;
  return st.size >= want ? 0 : os::truncate(os::fileno(f_), want);
}

int64_t StreamSink::read_back(uint64_t offset, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int64_t got =
        os::pread(os::fileno(f_), buf + done, n - done, static_cast<uint64_t>(static_cast<uint64_t>(start_) + offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? -1 : static_cast<int64_t>(done);
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int FdSink::write(const uint8_t* p, size_t n) { return write_fully(fd_, p, n, -1); }

int FdSink::restart() { return os::truncate(fd_, 0) == 0 && os::seek(fd_, 0, SEEK_SET) == 0 ? 0 : -1; }

}  // namespace ozarn
