/*
 * Serves reads at absolute offsets from a regular file, a seekable stream, a memory block or a
 * pipe, and puts a buffering cursor on top for sequential parsing. Each read_at returns the bytes
 * it got, and a short count stands for the end and for an error alike. The pipe input pulls bytes
 * in only as far as a call needs and keeps those from base_ to end_, first in memory, then in an
 * unlinked temporary file. Callers release offsets they are done with, after which reads below
 * that point return 0.
 */
#include "format/archive_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

// The most one pread is asked for; it fits a size_t of 32 bits, so the casts below lose nothing.
constexpr uint64_t READ_CHUNK = uint64_t{1} << 30;
// The cursor's buffer: a header, its path and a small blob in one read.
constexpr size_t CURSOR_BUFFER = size_t{64} << 10;
// A pipe holds up to this much in memory; more goes to its spool.
constexpr uint64_t PIPE_MEMORY = uint64_t{8} << 20;
constexpr size_t PIPE_CHUNK = size_t{1} << 20;

}  // namespace

std::unique_ptr<FileInput> FileInput::open(const char* path, bool* not_regular) {
  *not_regular = false;
  // Non-blocking, so that a FIFO does not wait for a writer here.
  const int fd = os::open(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return nullptr;
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || !os::is_regular(st.mode)) {
    // The reason is kept in e because closing the descriptor may change errno.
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

// Takes no lock: pread carries its own offset, so concurrent readers share no file position.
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
  // Seek and read stay under one lock, as they share the stream's position; another thread's seek
  // in between would give bytes from the wrong place.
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

PipeInput::~PipeInput() {
  if (spool_ >= 0) os::close(spool_);
}

// Adds n bytes at end_, with mu_ held by the caller. While not spooled, mem_ holds exactly the
// bytes from base_ to end_; once spooled, stream offset x lies at x - spool_base_ in the file. If
// the spool starts at base_ 1000, byte 1500 is at file offset 500.
bool PipeInput::append(const uint8_t* p, uint64_t n) const {
  if (!spooled_ && mem_.size() + n > PIPE_MEMORY) {
    // Too much to hold: what is held moves to the spool.
    if (spool_ < 0) spool_ = open_unlinked_temporary("ozarn-pipe-");
    if (spool_ < 0 || os::truncate(spool_, 0) != 0) return false;
    spool_base_ = base_;
    for (uint64_t done = 0; done < mem_.size();) {
      const int64_t w = os::pwrite(spool_, mem_.data() + done, static_cast<size_t>(mem_.size() - done), done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<uint64_t>(w);
    }
    std::vector<uint8_t>().swap(mem_);
    spooled_ = true;
  }
  if (!spooled_) {
    // Past the first chunk the whole bound at once, never grown by doubling.
    if (mem_.size() + n > PIPE_CHUNK && mem_.capacity() < PIPE_MEMORY) mem_.reserve(PIPE_MEMORY);
    mem_.insert(mem_.end(), p, p + n);
  } else {
    for (uint64_t done = 0; done < n;) {
      const int64_t w = os::pwrite(spool_, p + done, static_cast<size_t>(n - done), end_ + done - spool_base_);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<uint64_t>(w);
    }
  }
  end_ += n;
  most_held_ = std::max(most_held_, end_ - base_);
  return true;
}

// Reads the pipe until end_ reaches end or the stream ends; the caller holds mu_. It can overshoot
// end only while dropping released bytes.
void PipeInput::fill(uint64_t end) const {
  std::vector<uint8_t>& chunk = chunk_;
  // After release(500) with end_ at 300, drop is 200: those bytes advance end_ without being
  // stored, so storing resumes exactly at base_.
  while (!eof_ && end_ < end) {
    // Bytes released before they arrived are read and dropped.
    const uint64_t drop = base_ > end_ ? base_ - end_ : 0;
    const uint64_t want = std::max<uint64_t>(drop, std::min<uint64_t>(end - end_, PIPE_CHUNK));
    const size_t room = static_cast<size_t>(std::min<uint64_t>(want, PIPE_CHUNK));
    if (chunk.size() < room) chunk.resize(room);
    const int64_t got = os::read(fd_, chunk.data(), room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;  // a read error ends the stream like its end
      break;
    }
    const uint64_t n = static_cast<uint64_t>(got);
    if (drop > 0) {
      const uint64_t dropped = std::min(drop, n);
      end_ += dropped;
      if (dropped < n && !append(chunk.data() + dropped, n - dropped)) eof_ = true;
      continue;
    }
    if (!append(chunk.data(), n)) eof_ = true;
  }
}

uint64_t PipeInput::read_at(uint64_t at, void* out, uint64_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (at < base_ || n == 0) return 0;
  // The sum saturates, as a wrapped one would be a small offset and fill() would stop too early.
  fill(at > UINT64_MAX - n ? UINT64_MAX : at + n);
  if (at >= end_) return 0;
  n = std::min(n, end_ - at);
  if (!spooled_) {
    std::memcpy(out, mem_.data() + (at - base_), static_cast<size_t>(n));
    return n;
  }
  auto* p = static_cast<uint8_t*>(out);
  uint64_t done = 0;
  while (done < n) {
    const int64_t got = os::pread(spool_, p + done, static_cast<size_t>(std::min<uint64_t>(n - done, READ_CHUNK)),
                                  at + done - spool_base_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

bool PipeInput::holds(uint64_t end) const {
  std::lock_guard<std::mutex> lock(mu_);
  fill(end);
  return end_ >= end;
}

bool PipeInput::ends_at(uint64_t end) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Asks for one byte past end, since the end of a pipe shows only when a read returns nothing;
  // stopping at end would leave eof_ unset.
  fill(end == UINT64_MAX ? end : end + 1);
  return end_ == end && eof_;
}

uint64_t PipeInput::length() const {
  std::lock_guard<std::mutex> lock(mu_);
  fill(UINT64_MAX);
  return end_;
}

// An offset inside a spooled range only raises base_; spool_base_ stays, so file positions remain
// valid. The file is emptied once offset reaches end_, and its descriptor is kept for the next
// overflow.
void PipeInput::release(uint64_t offset) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (offset <= base_) return;
  if (offset >= end_) {
    std::vector<uint8_t>().swap(mem_);
    if (spooled_) os::truncate(spool_, 0);  // the disk space goes at once
    spooled_ = false;
  } else if (!spooled_) {
    mem_.erase(mem_.begin(), mem_.begin() + static_cast<std::ptrdiff_t>(offset - base_));
  }
  base_ = offset;
}

// Small reads are served from buf_, which holds the input from base_ on: a 100-byte read at 0
// loads up to 64 KiB, and the next read at 100 needs no input call. After a refill the loop goes
// round again to copy from it.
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
    // Shrunk to what arrived, so the range test above never accepts bytes that were not read.
    buf_.resize(static_cast<size_t>(got));
    base_ = pos_;
    if (got == 0) break;
  }
  return done;
}

}  // namespace ozarn
