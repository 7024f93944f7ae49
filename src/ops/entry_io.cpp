/*
 * Moves entry bytes between files and the encoder or decoder through sources that can be read
 * again and sinks that can start over. Range sources confine reads to size_ bytes from offset_,
 * and StreamSink counts its offsets from start_, where the stream stood at construction.
 * Sequential StreamSink writes go through the stdio buffer while write_at and read_back use the
 * descriptor, so prepare_write_at must come between them.
 */
#include "ops/entry_io.h"


#include <algorithm>
#include <cerrno>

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
  // A short write advances all three: 4 of 10 bytes taken at offset 100 leave 6 for offset 104.
  while (n > 0) {
    const int64_t w = at < 0 ? os::write(fd, p, n) : os::pwrite(fd, p, n, static_cast<uint64_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, and retrying it could loop forever.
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

// pos_ never passes size_, so the subtraction cannot wrap: with size_ 100 and pos_ 90, a request
// for 64 becomes 10. The stream must already stand at offset_ + pos_, as nothing here seeks.
int64_t RangeSource::read(uint8_t* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  if (want == 0) return 0;
  const uint64_t got = read_bytes(f_, buf, want);
  if (got == 0) return -1;  // the range promised more
  pos_ += got;
  return static_cast<int64_t>(got);
}

int64_t RangeSource::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= size_) return 0;
  return pread_some(os::fileno(f_), buf, static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)), offset_ + offset);
}

// Each read passes its own offset, so sources sharing a descriptor do not depend on its position.
int64_t SharedRangeSource::read(uint8_t* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  if (want == 0) return 0;
  const int64_t got = pread_some(fd_, buf, want, offset_ + pos_);
  if (got <= 0) return -1;  // the range promised more
  pos_ += static_cast<uint64_t>(got);
  return got;
}

int SharedRangeSource::rewind() {
  pos_ = 0;
  return 0;
}

int64_t SharedRangeSource::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= size_) return 0;
  return pread_some(fd_, buf, static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)), offset_ + offset);
}

// Position and stream must move together, because read relies on both.
int RangeSource::rewind() {
  pos_ = 0;
  return file_seek(f_, static_cast<int64_t>(offset_));
}

StreamSink::StreamSink(FILE* f) : f_(f), start_(f ? file_tell(f) : -1) {}

int StreamSink::write(const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f_) == n ? 0 : -1; }

int StreamSink::restart() {
  // What was written is cut off, so that a shorter second output leaves
  // nothing of the first behind.
  if (std::fflush(f_) != 0 || os::truncate(os::fileno(f_), static_cast<uint64_t>(start_)) != 0) return -1;
  // Truncation does not move the stream; without the seek, the next write would leave a gap after
  // start_.
  return file_seek(f_, start_);
}

// Bytes still buffered would otherwise reach the file later and overwrite what write_at put there.
bool StreamSink::prepare_write_at() { return ok() && std::fflush(f_) == 0; }

int StreamSink::write_at(uint64_t offset, const uint8_t* p, size_t n) {
  return write_fully(os::fileno(f_), p, n, static_cast<int64_t>(static_cast<uint64_t>(start_) + offset));
}

// A count below n means the file ended: 60 bytes left for a request of 100 returns 60. An error
// gives -1 even after some bytes were read.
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

// Unlike StreamSink, this empties the whole file, so nothing before the sink's own output
// survives.
int FdSink::restart() { return os::truncate(fd_, 0) == 0 && os::seek(fd_, 0, SEEK_SET) == 0 ? 0 : -1; }

}  // namespace ozarn
