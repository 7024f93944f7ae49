#include "common/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

#include "common/workers.h"
#include "platform/system.h"

namespace ozarn {

namespace {
thread_local bool t_pool_thread = false;
}  // namespace

bool on_pool_thread() { return t_pool_thread; }

WorkerPool::WorkerPool(unsigned threads) {
  // Fewer threads than asked for (none could be started, or no memory for
  // one) only means less parallelism: whatever runs on the pool also runs
  // on the caller.  The threads started stay, to be joined at the end.
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  t_pool_thread = true;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

WorkerPool& worker_pool() {
  // Never destroyed: threads still waiting at exit must find their pool.
  // A forked child has none of the parent's threads (nor a usable lock), so
  // it leaves the parent's pool alone and makes its own.
  static WorkerPool* pool = nullptr;
  static uint64_t owner = 0;
  static unsigned made_for = 0;
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  const uint64_t self = os::process_id();
  const unsigned n = worker_count();
  if (pool && owner == self && made_for == n) return *pool;
  if (pool && owner == self) delete pool;
  pool = new WorkerPool(n > 1 ? n : 0);
  owner = self;
  made_for = n;
  return *pool;
}

namespace {

struct ForState {
  explicit ForState(size_t n, const std::function<void(size_t)>& b) : count(n), body(b) {}
  const size_t count;
  const std::function<void(size_t)>& body;  // valid while the caller waits
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;  // pieces ended, guarded by mu
  std::exception_ptr error;

  // Claims and runs pieces until none is left.
  void drain() {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr e;
      try {
        body(i);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard<std::mutex> lk(mu);
      if (e && !error) error = e;
      if (++finished == count) cv.notify_all();
    }
  }
};

}  // namespace

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  WorkerPool& pool = worker_pool();
  auto state = std::make_shared<ForState>(count, body);
  // A helper that starts after every piece is claimed returns at once
  // without touching body, so it may outlive this call.
  // A helper that cannot be queued (no memory) only means fewer of them.
  const size_t helpers = std::min<size_t>(count - 1, pool.threads());
  try {
    for (size_t h = 0; h < helpers; ++h) pool.post([state] { state->drain(); });
  } catch (const std::bad_alloc&) {
  }
  state->drain();
  std::unique_lock<std::mutex> lk(state->mu);
  state->cv.wait(lk, [&] { return state->finished == count; });
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace ozarn
