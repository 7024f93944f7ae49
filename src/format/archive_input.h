// The bytes of an archive as every reader sees them: a size, reads at a
// position that several threads may make at once, and a cursor for the
// readers that go forward.  An archive on disk is read through its
// descriptor; an archive restored from its record reads its restored
// blocks over the unchanged file (see cli/restored_input.h), so that no
// reader needs a copy of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace ozarn {

// The size of an input whose end is only known once it is reached (a pipe).
inline constexpr uint64_t UNKNOWN_SIZE = UINT64_MAX;

class ArchiveInput {
 public:
  virtual ~ArchiveInput() = default;
  // The size in bytes, or UNKNOWN_SIZE.
  virtual uint64_t size() const = 0;
  // Up to n bytes at `at` into out: the count read, short only at the end
  // of the input or after a read error.  Safe from several threads.
  virtual uint64_t read_at(uint64_t at, void* out, uint64_t n) const = 0;

  // Whether the input holds at least `end` bytes, and whether it ends at
  // `end` exactly: an input of unknown size reads ahead to tell.
  virtual bool holds(uint64_t end) const { return end <= size(); }
  virtual bool ends_at(uint64_t end) const { return end == size(); }
  // The size, read to the end when it is not known.
  virtual uint64_t length() const { return size(); }
  // Nothing before `offset` will be read again: an input that can only go
  // forward lets it go.
  virtual void release(uint64_t /*offset*/) const {}

  // All n bytes at `at`, or false.
  bool read_exact(uint64_t at, void* out, uint64_t n) const { return read_at(at, out, n) == n; }
  // Read forward only, as it arrives (a pipe).
  bool sequential() const { return size() == UNKNOWN_SIZE; }
};

// A regular file read through its descriptor (owned).
class FileInput final : public ArchiveInput {
 public:
  // Opens path for reading, refusing anything but a regular file before a
  // read could block (a FIFO) or never end (a device).  Null with errno
  // (EISDIR for a directory, EINVAL for another kind of file, *not_regular
  // set for both) when it cannot be opened.
  static std::unique_ptr<FileInput> open(const char* path, bool* not_regular);
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  uint64_t size() const override { return size_; }
  uint64_t read_at(uint64_t at, void* out, uint64_t n) const override;

 private:
  FileInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// The first `size` bytes of a stream, for callers that hold an archive as a
// stream (reads go through its buffer one at a time; the stream's position
// is wherever the last read left it).
class StreamInput final : public ArchiveInput {
 public:
  StreamInput(FILE* f, uint64_t size) : f_(f), size_(size) {}
  uint64_t size() const override { return size_; }
  uint64_t read_at(uint64_t at, void* out, uint64_t n) const override;

 private:
  FILE* f_;
  uint64_t size_;
  mutable std::mutex mu_;
};

// Bytes held in memory (not owned).
class MemoryInput final : public ArchiveInput {
 public:
  MemoryInput(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  uint64_t read_at(uint64_t at, void* out, uint64_t n) const override;

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// A stream read as it arrives (a pipe: standard input), of unknown size.
// What lies from the last release() on is kept for reading again, in
// memory up to a bound and beyond it in a temporary file without a name;
// bytes released before they arrive are read and dropped.  Reads before
// the last release fail.
class PipeInput final : public ArchiveInput {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  ~PipeInput() override;
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  uint64_t size() const override { return UNKNOWN_SIZE; }
  uint64_t read_at(uint64_t at, void* out, uint64_t n) const override;
  bool holds(uint64_t end) const override;
  bool ends_at(uint64_t end) const override;
  uint64_t length() const override;
  void release(uint64_t offset) const override;
  // The most bytes held at once so far (memory and temporary file).
  uint64_t most_held() const { return most_held_; }

 private:
  // Reads until `end` bytes have arrived or the stream ends.
  void fill(uint64_t end) const;
  bool append(const uint8_t* p, uint64_t n) const;

  int fd_;
  mutable std::mutex mu_;
  mutable uint64_t base_ = 0;  // offset of the first byte held
  mutable uint64_t end_ = 0;   // bytes arrived so far
  mutable bool eof_ = false;
  mutable std::vector<uint8_t> mem_;  // [base_, end_) while no spool is in use
  mutable std::vector<uint8_t> chunk_;  // what a read of the stream brings
  mutable int spool_ = -1;
  mutable bool spooled_ = false;     // [base_, end_) lies in the spool, at offset - spool_base_
  mutable uint64_t spool_base_ = 0;
  mutable uint64_t most_held_ = 0;
};

// Forward reading through a buffer: the many small reads of headers and
// paths cost one read of the input per buffer.  Large reads go straight to
// the input.  One thread at a time.
class InputCursor {
 public:
  explicit InputCursor(const ArchiveInput& in) : in_(in) {}
  const ArchiveInput& input() const { return in_; }
  uint64_t tell() const { return pos_; }
  void seek(uint64_t at) { pos_ = at; }
  // Up to n bytes from the position on; the count read (short at the end).
  uint64_t read(void* out, uint64_t n);

 private:
  const ArchiveInput& in_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;  // input offset of buf_[0]
};

}  // namespace ozarn
