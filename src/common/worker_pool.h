// Worker threads shared by the operations of a process, and the two ways
// work is put on them:
//   - parallel_for: independent pieces of one job (members of a large
//     payload, ranges of codewords), each writing only its own result;
//   - OrderedJobs: independent jobs (entries) whose results are taken in
//     the order they were submitted, so that output never depends on which
//     job finished first.
// With one worker (OZARN_THREADS=1) nothing runs on another thread: pieces
// run in turn on the caller and ordered jobs run when their result is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Jobs returning R, run on the pool; results taken with next() in submission
// order.  The caller bounds how many are pending (pending()), which bounds
// the memory the jobs hold.
template <class R>
class OrderedJobs {
 public:
  explicit OrderedJobs(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}
  ~OrderedJobs() {
    // Posted jobs refer to their slots only, but may still be running:
    // wait for them so that nothing they touch goes away under them.
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->done_cv.wait(lk, [&] { return state_->running == 0; });
  }
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  void submit(std::function<R()> job) {
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    slots_.push_back(slot);
    if (pool_.threads() == 0) return;  // runs in next()
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      ++state_->running;
    }
    std::shared_ptr<State> state = state_;
    try {
      pool_.post([slot, state]() mutable {
        std::shared_ptr<Slot> mine = std::move(slot);
        if (!mine->claimed.exchange(true)) run(*mine);
        std::lock_guard<std::mutex> lk(state->mu);
        mine->done = true;
        // Let go of the slot before the job counts as ended: the caller may
        // then drop it and everything its result holds (a staged file that
        // goes away with it) at once, and end the process.
        mine.reset();
        --state->running;
        state->done_cv.notify_all();
      });
    } catch (...) {
      // Not queued (no memory): the job runs in next() instead.
      std::lock_guard<std::mutex> lk(state_->mu);
      --state_->running;
      slot->posted = false;
    }
  }

  size_t pending() const { return slots_.size(); }

  // The result of the oldest pending job (which must exist), waiting for it;
  // an exception the job threw is rethrown here.  On a thread of the pool
  // (a job taking results of jobs of its own) a job no thread has started
  // yet is run here instead, so that busy threads can never all wait for a
  // queue none of them reaches.
  R next() {
    std::shared_ptr<Slot> slot = slots_.front();
    slots_.pop_front();
    if (pool_.threads() == 0 || !slot->posted || (on_pool_thread() && !slot->claimed.exchange(true))) {
      run(*slot);
    } else {
      std::unique_lock<std::mutex> lk(state_->mu);
      state_->done_cv.wait(lk, [&] { return slot->done; });
    }
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(*slot->result);
  }

 private:
  struct Slot {
    std::function<R()> job;
    std::optional<R> result;
    std::exception_ptr error;
    std::atomic<bool> claimed{false};  // a thread has started the job
    bool posted = true;                // queued on the pool (set before next())
    bool done = false;                 // guarded by State::mu
  };
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    size_t running = 0;
  };
  static void run(Slot& s) {
    try {
      s.result.emplace(s.job());
    } catch (...) {
      s.error = std::current_exception();
    }
    s.job = nullptr;
  }

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
  std::deque<std::shared_ptr<Slot>> slots_;
};

}  // namespace ozarn
