#include "common/ordered_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/worker_pool.h"

namespace ozarn {

namespace {

// Shared by the caller and the helpers it puts on the pool.  A helper that
// starts after the run has ended finds stop set and touches nothing but
// this state (which it keeps alive).
struct Run {
  Run(size_t count, size_t ahead, const OrderedProduce& produce, const OrderedReach& reach)
      : count(count), ahead(ahead), produce(&produce), reach(reach ? &reach : nullptr), done(ahead, 0), error(ahead) {}
  const size_t count, ahead;
  const OrderedProduce* produce;  // valid while the caller is in the run, as is reach
  const OrderedReach* reach;
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // first item not claimed
  size_t taken = 0;    // items consumed
  size_t helpers = 0;  // posted and not yet ended
  size_t running = 0;  // claimed and not yet done
  bool ended = false;
  std::atomic<bool> stop{false};
  std::vector<char> done;                  // by slot
  std::vector<std::exception_ptr> error;   // by slot

  size_t window() const { return reach ? std::clamp<size_t>((*reach)(), 1, ahead) : ahead; }
  bool claimable() const { return !ended && next < count && next < taken + window(); }

  // Item i, claimed by this thread and counted as running; the lock is not
  // held.  It counts as done whatever it throws.
  void produce_item(size_t i) noexcept {
    std::exception_ptr e;
    try {
      (*produce)(i, stop);
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(mu);
    error[i % ahead] = e;
    done[i % ahead] = 1;
    --running;
    cv.notify_all();
  }

  // A helper: claims and produces items while there are any to claim.
  static void help(const std::shared_ptr<Run>& self) {
    std::unique_lock<std::mutex> lk(self->mu);
    while (self->claimable()) {
      const size_t i = self->next++;
      ++self->running;
      lk.unlock();
      self->produce_item(i);
      lk.lock();
    }
    --self->helpers;
  }

  // Waits for item i, producing it here when nobody has claimed it (a
  // helper may be queued behind jobs that wait for this one).
  void await(size_t i) {
    std::unique_lock<std::mutex> lk(mu);
    while (!done[i % ahead]) {
      if (next == i) {
        ++next;
        ++running;
        lk.unlock();
        produce_item(i);
        return;
      }
      cv.wait(lk);
    }
  }

  // `taken` items consumed (their slots free again): helpers for what can
  // now be claimed, at most `most` at a time.
  static void advance(const std::shared_ptr<Run>& self, size_t taken, size_t most, WorkerPool& pool) {
    size_t add = 0;
    {
      std::lock_guard<std::mutex> lk(self->mu);
      if (taken > 0) {
        self->done[(taken - 1) % self->ahead] = 0;
        self->error[(taken - 1) % self->ahead] = nullptr;
      }
      self->taken = taken;
      const size_t until = std::min(self->count, self->taken + self->window());
      const size_t open = until - std::min(self->next, until);
      while (self->helpers < most && self->helpers < open) {
        ++self->helpers;
        ++add;
      }
    }
    size_t posted = 0;
    try {
      for (; posted < add; ++posted) pool.post([self] { help(self); });
    } catch (const std::bad_alloc&) {
      // Fewer helpers (no memory to queue them): the caller does the rest.
      std::lock_guard<std::mutex> lk(self->mu);
      self->helpers -= add - posted;
    }
  }

  // No more claims; returns when no item is being produced.
  void end() {
    stop.store(true, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lk(mu);
    ended = true;
    cv.wait(lk, [&] { return running == 0; });
  }
};

}  // namespace

void ordered_run(size_t count, size_t ahead, size_t helpers, const OrderedProduce& produce,
                 const OrderedConsume& consume, const OrderedReach& reach, const OrderedBefore& before) {
  if (count == 0) return;
  ahead = std::max<size_t>(ahead, 1);
  WorkerPool& pool = worker_pool();
  helpers = std::min<size_t>(helpers, pool.threads());
  if (helpers == 0 || count == 1) {
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < count; ++i) {
      if (before && !before(i)) return;
      produce(i, stop);
      if (!consume(i)) return;
    }
    return;
  }
  auto run = std::make_shared<Run>(count, ahead, produce, reach);
  struct Ender {
    Run& r;
    ~Ender() { r.end(); }
  } ender{*run};
  Run::advance(run, 0, helpers, pool);
  for (size_t i = 0; i < count; ++i) {
    if (before && !before(i)) return;
    run->await(i);
    if (std::exception_ptr e = run->error[i % ahead]) {
      run->end();
      std::rethrow_exception(e);
    }
    if (!consume(i)) return;
    Run::advance(run, i + 1, helpers, pool);
  }
}

}  // namespace ozarn
