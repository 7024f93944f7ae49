// Compressed members of one large entry waiting for the writer.
//
// Members compress on the workers ahead of the writer, which takes them in
// order; what they produce meanwhile is held here, in pieces.  The pieces
// come from memory up to a budget shared by all members of the entry;
// beyond it they go to extents of an unlinked temporary file, so that
// memory stays bounded whatever the data (poorly compressible members are
// nearly as long as their data) while no worker ever waits for the writer.
// Without a usable temporary file (none can be made, or it fails or fills
// up) the pieces come from memory after all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "blob/stream.h"

namespace ozarn {

class OutputStore {
 public:
  // At most memory_pieces pieces of piece_size bytes in memory at once.
  OutputStore(size_t piece_size, size_t memory_pieces);
  ~OutputStore();
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  // The output of one member: written by one thread, then drained by
  // another once the writing has ended (the hand-over must order the two,
  // as a mutex does).  Pieces go back to the store as they are drained, and
  // when the output is destroyed.
  class Output final : public ByteSink {
   public:
    explicit Output(OutputStore& store) : store_(store) {}
    ~Output() override;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    int write(const uint8_t* p, size_t n) override;
    int restart() override;
    uint64_t size() const { return size_; }
    // Passes the bytes to fn in order, piece by piece, giving each piece
    // back (one thread drains the outputs of a store); 0, -1 when a piece cannot be read back, or what fn returned
    // when it was not 0.
    int drain(const std::function<int(const uint8_t*, size_t)>& fn);

   private:
    struct Piece {
      uint8_t* memory = nullptr;  // or, when null, an extent of the file
      uint64_t offset = 0;
      size_t length = 0;
    };
    OutputStore& store_;
    std::vector<Piece> pieces_;
    uint64_t size_ = 0;
  };

  // Pieces that went to the temporary file so far (for tests and measurements).
  uint64_t file_pieces_used() const;
  // Whether pieces beyond the budget come from memory: no temporary file
  // could be made, or it failed or filled up.
  bool memory_only() const;

 private:
  struct Slot {
    uint8_t* memory = nullptr;
    uint64_t offset = 0;
  };
  // A free piece: memory within the budget, else a file extent, else memory
  // beyond the budget; false when no memory can be had.
  bool take(Slot& s);
  bool take_memory(Slot& s);  // mu_ held
  // The length bytes written so far to the extent at offset, moved into a
  // memory piece when the file fails; no more file pieces are handed out.
  // The piece, or null.
  uint8_t* move_to_memory(uint64_t offset, size_t length);
  void give_back(const Slot& s);
  int write_file(uint64_t offset, const uint8_t* p, size_t n);
  int read_file(uint64_t offset, uint8_t* p, size_t n);

  const size_t piece_size_;
  const size_t memory_pieces_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> owned_;  // every memory piece made
  std::vector<uint8_t*> free_memory_;
  size_t memory_in_use_ = 0;
  int fd_ = -1;
  bool file_failed_ = false;
  std::vector<uint64_t> free_extents_;
  uint64_t extents_ = 0;
  uint64_t file_pieces_ = 0;
  std::unique_ptr<uint8_t[]> read_buf_;  // a file extent read back (one drain at a time)
};

}  // namespace ozarn
