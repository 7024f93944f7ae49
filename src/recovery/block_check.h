// An archive's blocks against the block hashes of its recovery record: the
// one comparison behind every use of a record (restoring, healing, the
// check that a healed archive matches).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ozarn {

class RecordReader;

// Every block of the file at fd (have bytes, zeros past them) against the
// record's index into state (BLOCK_GOOD on entry): BLOCK_DAMAGED where its
// hash differs, BLOCK_UNKNOWN where the record lost it.  Read in runs and
// hashed on the workers; after each run, checked(blocks checked so far,
// whether all of them are good), then runs->run() with the run's blocks.
// A progress line with show_progress.  run_blocks: blocks per run, in four
// pieces (0: as many as the memory bound allows).  false on a read error.
bool check_blocks(const RecordReader& rec, int fd, uint64_t have, std::vector<uint8_t>& state, bool show_progress,
                  const std::function<void(uint64_t, bool)>& checked, class CheckRuns* runs = nullptr,
                  uint64_t run_blocks = 0);

// The buffers of one run of the check: block first + k at block(k).  They
// are the caller's to reuse until the next run (read() fills them with
// other blocks of the file, read on the workers as the check reads).
class RunBuffers {
 public:
  RunBuffers(int fd, uint64_t have, uint64_t block_size, uint64_t per_piece)
      : fd_(fd), have_(have), block_(block_size), per_(per_piece) {}
  uint64_t first() const { return first_; }
  uint64_t count() const { return count_; }
  uint64_t capacity() const { return per_ * bufs_.size(); }
  const uint8_t* block(uint64_t k) const { return bufs_[k / per_].data() + (k % per_) * block_; }
  // Blocks [first, first + count) of the file, count at most capacity(),
  // each(i, bytes) for each block i on the worker that read it, after
  // part(i, bytes, n) for its parts in order as they are read (a block is
  // read a part at a time then); false on a read error.
  bool read(uint64_t first, uint64_t count, const std::function<void(uint64_t, const uint8_t*)>& each = {},
            const std::function<void(uint64_t, const uint8_t*, uint64_t)>& part = {});
  // Room for up to pieces · per_piece blocks.
  void reserve(uint64_t pieces) { bufs_.resize(pieces); }
  uint64_t pieces() const { return bufs_.size(); }
  // Frees room for at least `bytes` (later runs are shorter), keeping room
  // for one piece.
  void release(uint64_t bytes) {
    const uint64_t piece = per_ * block_, drop = (bytes + piece - 1) / piece;
    bufs_.resize(bufs_.size() > drop ? bufs_.size() - drop : 1);
  }

 private:
  int fd_;
  uint64_t have_, block_, per_;
  uint64_t first_ = 0, count_ = 0;
  std::vector<std::vector<uint8_t>> bufs_;
};

// What else is done with the blocks while the check holds them.
class CheckRuns {
 public:
  virtual ~CheckRuns() = default;
  // After each run has been checked (state known up to its end, and told
  // to checked()): false ends the check as a failure.
  virtual bool run(const std::vector<uint8_t>& state, RunBuffers& bufs) = 0;
  // Once the last has.
  virtual bool end(const std::vector<uint8_t>& state, RunBuffers& bufs) = 0;
};

}  // namespace ozarn
