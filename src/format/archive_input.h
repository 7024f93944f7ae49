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

class ArchiveInput {
 public:
  virtual ~ArchiveInput() = default;
  virtual uint64_t size() const = 0;
  // Up to n bytes at `at` into out: the count read, short only at the end
  // of the input or after a read error.  Safe from several threads.
  virtual uint64_t read_at(uint64_t at, void* out, uint64_t n) const = 0;

  // All n bytes at `at`, or false.
  bool read_exact(uint64_t at, void* out, uint64_t n) const { return read_at(at, out, n) == n; }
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
