// Pieces of members' output in memory within a budget, the rest in an
// unlinked temporary file.
#include "pipeline/output_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/file.h"
#include "platform/fs.h"

namespace ozarn {

// Hands out fixed-size slots, in memory up to a budget and beyond it as extents of one temporary
// file, and gathers bytes written in order into pieces that sit in those slots. An Output takes a
// slot whenever its last piece is full, and drain passes the pieces on in order and returns their
// slots for reuse. The slot lists and counters are shared under mu_, while file reads and writes
// run outside it.
OutputStore::OutputStore(size_t piece_size, size_t memory_pieces)
    : piece_size_(std::max<size_t>(1, piece_size)), memory_pieces_(memory_pieces) {}

OutputStore::~OutputStore() {
  if (fd_ >= 0) os::close(fd_);
}

uint64_t OutputStore::file_pieces_used() const {
  std::lock_guard<std::mutex> lk(mu_);
  return file_pieces_;
}

bool OutputStore::memory_only() const {
  std::lock_guard<std::mutex> lk(mu_);
  return file_failed_;
}

// The file is opened only once the memory budget is used up. After a file failure the budget no
// longer limits, and false then means that an allocation failed.
bool OutputStore::take(Slot& s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (memory_in_use_ >= memory_pieces_ && fd_ < 0 && !file_failed_) {
    fd_ = open_unlinked_temporary("ozarn-members-");
    file_failed_ = fd_ < 0;  // memory after all: better than making workers wait
  }
  if (memory_in_use_ < memory_pieces_ || file_failed_) return take_memory(s);
  s.memory = nullptr;
  if (!free_extents_.empty()) {
    s.offset = free_extents_.back();
    free_extents_.pop_back();
  } else {
    // Extents are laid end to end: with 4096-byte pieces the third new one starts at 8192.
    s.offset = extents_++ * piece_size_;
  }
  ++file_pieces_;
  return true;
}

// Called with mu_ held. owned_ keeps each buffer for good, while free_memory_ lists those not in
// use.
bool OutputStore::take_memory(Slot& s) {
  if (free_memory_.empty()) {
    uint8_t* p = new (std::nothrow) uint8_t[piece_size_];
    if (!p) return false;
    owned_.emplace_back(p);
    free_memory_.push_back(p);
  }
  s.memory = free_memory_.back();
  free_memory_.pop_back();
  ++memory_in_use_;
  return true;
}

// On failure the caller's extent is not given back, so the piece still owns it and returns it
// later.
uint8_t* OutputStore::move_to_memory(uint64_t offset, size_t length) {
  Slot s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    file_failed_ = true;
    if (!take_memory(s)) return nullptr;
  }
  if (length > 0 && read_file(offset, s.memory, length) != 0) {
    give_back(s);
    return nullptr;
  }
  give_back(Slot{nullptr, offset});
  return s.memory;
}

void OutputStore::give_back(const Slot& s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (s.memory) {
    free_memory_.push_back(s.memory);
    --memory_in_use_;
  } else {
    free_extents_.push_back(s.offset);
  }
}

// Positional writes leave no shared file offset, so outputs can write their own extents without
// the lock.
int OutputStore::write_file(uint64_t offset, const uint8_t* p, size_t n) {
  while (n > 0) {
    const int64_t w = os::pwrite(fd_, p, n, static_cast<uint64_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

int OutputStore::read_file(uint64_t offset, uint8_t* p, size_t n) {
  while (n > 0) {
    const int64_t r = os::pread(fd_, p, n, static_cast<uint64_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return 0;
}

OutputStore::Output::~Output() { restart(); }

int OutputStore::Output::restart() {
  for (const Piece& p : pieces_) store_.give_back(Slot{p.memory, p.offset});
  pieces_.clear();
  size_ = 0;
  return 0;
}

// With 4-byte pieces, 10 bytes become pieces of 4, 4 and 2.
int OutputStore::Output::write(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().length == store_.piece_size_) {
      Slot s;
      if (!store_.take(s)) {
        errno = ENOMEM;
        return -1;
      }
      pieces_.push_back(Piece{s.memory, s.offset, 0});
    }
    Piece& piece = pieces_.back();
    const size_t take = std::min(n, store_.piece_size_ - piece.length);
    if (piece.memory) {
      std::memcpy(piece.memory + piece.length, p, take);
    } else if (store_.write_file(piece.offset + piece.length, p, take) != 0) {
      // The temporary file is full or failing: this piece and every later
      // one in memory.
      piece.memory = store_.move_to_memory(piece.offset, piece.length);
      if (!piece.memory) return -1;
      // Neither length nor p has advanced, so the same bytes are now copied to memory.
      continue;
    }
    piece.length += take;
    size_ += take;
    p += take;
    n -= take;
  }
  return 0;
}

// File pieces pass through the store's single read_buf_, without a lock, so two outputs of one
// store must not drain at once.
int OutputStore::Output::drain(const std::function<int(const uint8_t*, size_t)>& fn) {
  int r = 0;
  size_t done = 0;
  while (done < pieces_.size()) {
    const Piece piece = pieces_[done];
    const uint8_t* bytes = piece.memory;
    if (!bytes) {
      if (!store_.read_buf_) store_.read_buf_.reset(new (std::nothrow) uint8_t[store_.piece_size_]);
      if (!store_.read_buf_ || store_.read_file(piece.offset, store_.read_buf_.get(), piece.length) != 0) {
        r = -1;
        break;
      }
      bytes = store_.read_buf_.get();
    }
    r = fn(bytes, piece.length);
    store_.give_back(Slot{piece.memory, piece.offset});
    ++done;
    if (r != 0) break;
  }
  // The drained pieces' slots are already back; dropping them first keeps restart from returning
  // them twice.
  pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(done));
  restart();
  return r;
}

}  // namespace ozarn
