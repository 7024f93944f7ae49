// Runs of blocks read one run ahead of their use: while process() works on
// one run (on the workers), a thread of its own reads the next, so that the
// record work never waits for the disk when the disk keeps up.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ozarn {

// read(first, count, out) fills count blocks; process(first, count, bytes)
// uses them.  Runs of per_run blocks from 0 to total.  false when a read
// fails (process is not called for that run or any after it).
bool read_ahead(uint64_t total, uint64_t per_run, uint64_t block_bytes,
                const std::function<bool(uint64_t first, uint64_t count, uint8_t* out)>& read,
                const std::function<void(uint64_t first, uint64_t count, const uint8_t* bytes)>& process);

}  // namespace ozarn
