// The syndromes of the record's code gathered while the check reads the
// archive's blocks, so that restoring a few damaged blocks needs no second
// reading of the whole archive.
//
// Each block the check finds damaged takes one parity row more (and, once
// one is, each block whose hash the record lost), up to a bound on memory; from the run it was found
// in on, every intact block the check reads is multiplied into every row
// at once.  A row started at block s also needs the intact blocks before
// s: those are read again beside the check, as many after each run checked
// as the run holds, and what is left once the check ends.  Damage found in
// the first half of the archive thus has its syndromes when the check ends.
#pragma once

#include <cstdint>
#include <vector>

#include "recovery/block_check.h"
#include "recovery/rs16.h"

namespace ozarn {

class RecordReader;

class SyndromeGather : public CheckRuns {
 public:
  // fd: the archive, have bytes of it (zeros past them); at most
  // row_budget bytes of rows.
  SyndromeGather(const RecordReader& rec, int fd, uint64_t have, uint64_t row_budget = DEFAULT_ROW_BUDGET);
  static constexpr uint64_t DEFAULT_ROW_BUDGET = uint64_t{64} << 20;

  bool run(const std::vector<uint8_t>& state, RunBuffers& bufs) override;
  bool end(const std::vector<uint8_t>& state, RunBuffers& bufs) override;

  // Once the check has ended: the parity rows and syndromes of the lost
  // blocks `lost` (sorted, all of them not good in state), which every
  // other block's share leaves alone; false when too much was damaged for
  // the rows gathered (then nothing was kept) or a read failed.  syn[a] is
  // the syndrome of rows[a], valid while this lives.
  bool take(const std::vector<uint8_t>& state, const std::vector<uint64_t>& lost, std::vector<uint64_t>& rows,
            std::vector<const uint8_t*>& syn);

 private:
  struct Row {
    uint64_t parity = 0;  // its parity block
    uint64_t start = 0;   // blocks from here on come from the check's runs
    uint64_t done = 0;    // blocks before here (and before start) are in acc
    std::vector<uint8_t> acc;
  };
  void give_up();
  bool add_rows(uint64_t want, uint64_t start, RunBuffers& bufs);
  // The good blocks among bufs' [begin, end) into the rows rows_[which].
  void multiply(const std::vector<uint8_t>& state, const RunBuffers& bufs, uint64_t begin, uint64_t end,
                const std::vector<size_t>& which);
  // The next run of the blocks that rows started late still need.
  bool prefix_step(const std::vector<uint8_t>& state, RunBuffers& bufs);

  const RecordReader& rec_;
  int fd_;
  uint64_t have_, max_rows_;
  bool failed_ = false;
  uint64_t damaged_ = 0, unknown_ = 0;  // blocks found so far
  uint64_t next_parity_ = 0;  // the next parity block to try for a row
  uint64_t reread_ = 0;       // blocks read again so far
  std::vector<Row> rows_;
  SumScratch scratch_;  // the kernel's tables, kept from run to run
};

}  // namespace ozarn
