// The byte streams that the streaming entry encoder and decoder work on.
// The pipeline never opens files itself: the operations hand it a source
// and a sink, so that an entry of any size passes through in pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/progress.h"

namespace ozarn {

// Bytes coming in: a file being archived, or the blob of an entry.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf: the count, 0 at the end, -1 on a read error.
  virtual int64_t read(uint8_t* buf, size_t n) = 0;
  // Back to the first byte, for a second reading; 0 or -1.
  virtual int rewind() = 0;
  // Up to n bytes from offset on, without moving the reading position, safe
  // to call from several threads at once: the count, 0 at the end, -1 on an
  // error or (the default) when the source cannot be read out of order.
  virtual int64_t read_at(uint64_t /*offset*/, uint8_t* /*buf*/, size_t /*n*/) { return -1; }
};

// A source whose reading in order shows as the entry's progress: the
// furthest byte read (at most size), so that reading it again after a
// rewind adds nothing, all given back when the source goes.  It is noted
// every NOTE_STEP bytes and at the end, not on each read (a codeword may
// be a few hundred bytes).  Reading out of order is passed through
// unnoted: whoever reads that way notes its own pieces.
class ProgressSource final : public ByteSource {
 public:
  static constexpr uint64_t NOTE_STEP = uint64_t{64} << 10;
  ProgressSource(ByteSource& src, uint64_t size) : src_(src), size_(size), share_(size) {}
  int64_t read(uint8_t* buf, size_t n) override {
    const int64_t got = src_.read(buf, n);
    if (got > 0) {
      pos_ += static_cast<uint64_t>(got);
      if (pos_ >= size_ || pos_ - std::min(pos_, share_.noted()) >= NOTE_STEP) share_.reach(pos_);
    }
    return got;
  }
  int rewind() override {
    pos_ = 0;
    return src_.rewind();
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override { return src_.read_at(offset, buf, n); }

 private:
  ByteSource& src_;
  const uint64_t size_;
  ProgressShare share_;
  uint64_t pos_ = 0;
};

// Bytes going out: the blob of an entry, or the data of a decoded file.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All n bytes or -1 (errno tells why).
  virtual int write(const uint8_t* p, size_t n) = 0;
  // Forgets everything written so far: the next write goes where the first
  // one went.  0 or -1.
  virtual int restart() = 0;

  // Writing out of order, for sinks that can take it (a file).  A first
  // call to prepare_write_at says whether the sink can; after true,
  // write_at puts all n bytes at offset (counted from where the first byte
  // goes), safely from several threads at once, 0 or -1 (errno tells why),
  // and read_back reads written bytes again: the count, or -1.  A sink
  // written out of order is restarted before it is written in order.
  virtual bool prepare_write_at() { return false; }
  virtual int write_at(uint64_t /*offset*/, const uint8_t* /*p*/, size_t /*n*/) { return -1; }
  virtual int64_t read_back(uint64_t /*offset*/, uint8_t* /*buf*/, size_t /*n*/) { return -1; }
  // Whether the sink throws its bytes away (so they need not be kept for it).
  virtual bool discards() const { return false; }
};

// n bytes of what was written out of order to a sink, read back from
// offset: what the sink holds, and zeros past its end (a sparse sink leaves
// zero blocks at the end out until it is settled).  false on a read error.
inline bool read_back_written(ByteSink& sink, uint64_t offset, uint8_t* buf, size_t n) {
  const int64_t got = sink.read_back(offset, buf, n);
  if (got < 0) return false;
  if (static_cast<size_t>(got) < n) std::memset(buf + got, 0, n - static_cast<size_t>(got));
  return true;
}

// A sink that keeps nothing (testing an archive).
class NullSink final : public ByteSink {
 public:
  int write(const uint8_t*, size_t) override { return 0; }
  int restart() override { return 0; }
  bool discards() const override { return true; }
};

// Bytes held in memory, handed out in pieces of at most `piece` bytes.
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* p, size_t n, size_t piece = SIZE_MAX) : p_(p), n_(n), piece_(piece) {}
  int64_t read(uint8_t* buf, size_t n) override {
    const size_t take = std::min({n, piece_, n_ - pos_});
    if (take > 0) std::memcpy(buf, p_ + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }
  int rewind() override {
    pos_ = 0;
    return 0;
  }
  int64_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= n_) return 0;
    const size_t take = std::min({n, piece_, static_cast<size_t>(n_ - offset)});
    std::memcpy(buf, p_ + offset, take);
    return static_cast<int64_t>(take);
  }

 private:
  const uint8_t* p_;
  size_t n_, piece_;
  size_t pos_ = 0;
};

// Keeps what is written in memory.
class MemorySink : public ByteSink {
 public:
  int write(const uint8_t* p, size_t n) override {
    bytes.insert(bytes.end(), p, p + n);
    return 0;
  }
  int restart() override {
    bytes.clear();
    return 0;
  }
  std::vector<uint8_t> bytes;
};

}  // namespace ozarn
