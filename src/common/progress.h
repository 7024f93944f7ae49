// The progress of a long operation as the status line on a terminal:
//   "ozarn: 312.5 MiB / 1.0 GiB (30%), 41.2 MiB/s, 0:18 left"
// drawn about four times a second once the operation has run for a second,
// and erased at the end.  Nothing at all happens when the error stream is
// not a terminal, so scripted uses and every other output stay as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ozarn {

class Progress {
 public:
  // total: the bytes the operation will get through.
  explicit Progress(uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Bytes finished so far (entries written, archive bytes read), after
  // what their entries noted is given back.
  void set_done(uint64_t done);
  void add_done(uint64_t n);

 private:
  void tick();
  uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread ticker_;
};

// Work inside an entry that is part way done (members of a large file),
// added to what the active progress shows: +n as pieces finish, and the
// same amount back (-n) when the entry is through.  Any thread.  Without an
// active progress line it costs one relaxed load: it may be called per
// chunk of any entry.
void progress_note(int64_t n);

// What progress_note() has added and not given back while a progress line
// is active (for tests).
int64_t progress_partial();

// The part of one entry done so far, noted as it grows and given back as a
// whole when the guard goes (the entry then counts among the finished
// ones).  reach() notes up to a point: going over the same bytes again (a
// second reading) adds nothing, nor anything past the limit, so the entry
// never shows as more than it is.  add() and reach() may be called from
// several threads at once.
class ProgressShare {
 public:
  explicit ProgressShare(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  ~ProgressShare() { give_back(); }
  ProgressShare(const ProgressShare&) = delete;
  ProgressShare& operator=(const ProgressShare&) = delete;

  void add(uint64_t n) { reach_from(n, true); }
  void reach(uint64_t at) { reach_from(at, false); }
  // Everything noted so far back at once (someone else shows it from now on).
  void give_back() { progress_note(-static_cast<int64_t>(noted_.exchange(0, std::memory_order_relaxed))); }
  uint64_t noted() const { return noted_.load(std::memory_order_relaxed); }

 private:
  void reach_from(uint64_t n, bool relative);
  const uint64_t limit_;
  std::atomic<uint64_t> noted_{0};
};

// The status text for done of total bytes after seconds (exposed for tests),
// in fewer than columns characters: a narrower terminal gets a shorter form
// (without the rate, then without the sizes, at last cut), never one that
// wraps onto a second line that erasing would leave behind.
std::string progress_text(uint64_t done, uint64_t total, double seconds, size_t columns = SIZE_MAX);


}  // namespace ozarn
