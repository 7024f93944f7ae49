// Worker threads shared by the operations of a process, and parallel_for:
// independent pieces of one job (ranges of codewords, members of a large
// payload), each writing only its own result.  Work whose results are taken
// in order runs on the same threads through common/ordered_run.h.
// With one worker (OZARN_THREADS=1) nothing runs on another thread: pieces
// run in turn on the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ozarn {

class WorkerPool {
 public:
  // threads helper threads (0: every job runs on the caller).
  explicit WorkerPool(unsigned threads);
  // Runs the jobs still queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  // Queues job for a helper thread; without threads it runs at once.  The
  // job must not throw.
  void post(std::function<void()> job);

 private:
  void work();
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
};

// true on a helper thread of a pool (inside a job).
bool on_pool_thread();

// The pool of this process: worker_count() workers (no helper thread for
// one).  Made on first use, and made again in a forked child or after the
// worker count has changed (call it between operations then, never while
// the old pool has work).
WorkerPool& worker_pool();

// body(0) .. body(count - 1), each exactly once, spread over the caller and
// the pool's threads; returns when all have run.  The first exception thrown
// by a piece is rethrown here once all pieces have ended.  Safe to call from
// a job running on the pool: the caller works on the pieces itself, so the
// call never waits for a thread that is busy elsewhere.
void parallel_for(size_t count, const std::function<void(size_t)>& body);

}  // namespace ozarn
