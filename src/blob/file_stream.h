// The files behind the byte streams: a file being archived, a blob inside
// an archive, an archive being written, a file being extracted.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "format/archive_input.h"
#include "blob/stream.h"

namespace ozarn {

// A regular file read through its descriptor (owned, closed at the end).
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  int64_t read(uint8_t* buf, size_t n) override;
  int rewind() override;
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  int fd_;
};

// The size bytes of an archive input from offset on (a blob), read at
// positions alone, so that sources over one archive can be read from
// several threads at once.
class InputRangeSource final : public ByteSource {
 public:
  InputRangeSource(const ArchiveInput& in, uint64_t offset, uint64_t size) : in_(in), offset_(offset), size_(size) {}
  int64_t read(uint8_t* buf, size_t n) override;
  int rewind() override;
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  const ArchiveInput& in_;
  uint64_t offset_, size_, pos_ = 0;
};

// Writes at the current position of a stream (at the end of its file); a
// restart cuts the file back to where the first byte went.  A sparse sink
// writes straight to the file and leaves each whole block of zeros (4 KiB,
// aligned in the file) as a hole, so that a sparse image takes no more
// space than it did; settle_size then gives the file its full length.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(FILE* f, bool sparse = false);
  bool ok() const { return start_ >= 0; }
  int write(const uint8_t* p, size_t n) override;
  int restart() override;
  // Straight to the file (pwrite, pread), past the stream's buffer.
  bool prepare_write_at() override;
  int write_at(uint64_t offset, const uint8_t* p, size_t n) override;
  int64_t read_back(uint64_t offset, uint8_t* buf, size_t n) override;
  // The file made as long as all that was written, zeros at its end
  // included; call once the writing is over.  0, or -1 with errno.
  int settle_size();

 private:
  FILE* f_;
  int64_t start_;
  bool sparse_;
  uint64_t pos_ = 0;               // where write() goes on, from start_
  std::atomic<uint64_t> end_{0};   // the end of all written, from start_
  std::mutex mu_;
  std::map<uint64_t, uint64_t> written_;  // ranges written (start -> end), merged
  int put_sparse(uint64_t offset, const uint8_t* p, size_t n);
  std::vector<std::pair<uint64_t, uint64_t>> mark_written(uint64_t begin, uint64_t end);
};

// Writes to a descriptor from offset 0; a restart empties the file.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int write(const uint8_t* p, size_t n) override;
  int restart() override;

 private:
  int fd_;
};

}  // namespace ozarn
