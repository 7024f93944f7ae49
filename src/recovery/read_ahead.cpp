#include "recovery/read_ahead.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace ozarn {

namespace {

struct Run {
  uint64_t first = 0, count = 0;
  std::vector<uint8_t> bytes;
  bool ok = true;
  std::exception_ptr error;  // thrown while reading (out of memory): rethrown by the caller
};

}  // namespace

bool read_ahead(uint64_t total, uint64_t per_run, uint64_t block_bytes,
                const std::function<bool(uint64_t, uint64_t, uint8_t*)>& read,
                const std::function<void(uint64_t, uint64_t, const uint8_t*)>& process) {
  if (total == 0) return true;
  per_run = std::max<uint64_t>(per_run, 1);
  auto load = [&](Run& r, uint64_t first) {
    r.error = nullptr;
    try {
      r.first = first;
      r.count = std::min(per_run, total - first);
      r.bytes.resize(r.count * block_bytes);
      r.ok = read(first, r.count, r.bytes.data());
    } catch (...) {
      r.error = std::current_exception();
    }
  };
  Run cur, next;
  load(cur, 0);
  for (;;) {
    if (cur.error) std::rethrow_exception(cur.error);
    if (!cur.ok) return false;
    const uint64_t after = cur.first + cur.count;
    std::thread reader;
    bool ahead = false;  // the next run is read on a thread of its own
    if (after < total) {
      // Without a thread to spare (the system's limits), the next run is
      // read after this one is used.
      try {
        reader = std::thread([&] { load(next, after); });
        ahead = true;
      } catch (const std::system_error&) {
      }
    }
    try {
      process(cur.first, cur.count, cur.bytes.data());
    } catch (...) {
      if (reader.joinable()) reader.join();
      throw;
    }
    if (after >= total) return true;
    if (ahead)
      reader.join();
    else
      load(next, after);
    std::swap(cur, next);
  }
}

}  // namespace ozarn
