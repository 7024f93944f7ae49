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

// Shared by the caller and the helpers it puts on the pool.  A helper that
// starts after the run was left finds it ended and touches nothing but
// this state (which it keeps alive).
struct OrderedRun::State {
  State(size_t ahead, size_t most, const OrderedProduce& produce, const OrderedShape& shape)
      : ahead(ahead), most(most), produce(&produce), shape(&shape), claimed(ahead, 0), done(ahead, 0),
        weight(ahead, 0), error(ahead) {}
  const size_t ahead, most;
  // The run's own, valid until it is left.
  const OrderedProduce* produce;
  const OrderedShape* shape;
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;       // items added
  size_t taken = 0;       // items popped
  size_t admitted = 0;    // items taken .. admitted - 1 are in the window
  uint64_t held = 0;      // their weight
  size_t next = 0;        // items below it are all claimed (from taken on)
  size_t next_first = 0;  // items below it looked at for `first`
  size_t helpers = 0;     // posted and not yet ended
  size_t busy = 0;        // of them, producing an item
  size_t running = 0;     // claimed and not yet done
  bool ended = false;
  std::atomic<bool> stop{false};
  // By slot (item % ahead).
  std::vector<char> claimed, done;
  std::vector<uint64_t> weight;
  std::vector<std::exception_ptr> error;

  size_t slot(size_t i) const { return i % ahead; }
  size_t window() const { return shape->reach ? std::clamp<size_t>(shape->reach(), 1, ahead) : ahead; }
  // Items below this may be started now.
  size_t window_end() const { return std::min(admitted, taken + window()); }

  // Moves the window's end on over the items added, within `ahead` and the
  // weight bound.
  void admit() {
    while (admitted < count && admitted - taken < ahead) {
      const uint64_t w = shape->weigh ? shape->weigh(admitted) : 0;
      if (shape->held_bytes > 0 && held > 0 && held + w > shape->held_bytes) break;
      weight[slot(admitted)] = w;
      held += w;
      ++admitted;
    }
  }

  // An item to start, claimed and counted as running: a `first` one in the
  // window before the others.  false when there is none.
  bool claim(size_t* item) {
    if (ended) return false;
    const size_t end = window_end();
    next = std::max(next, taken);
    if (shape->first) {
      size_t f = std::max(next_first, next);
      while (f < end && (claimed[slot(f)] || !shape->first(f))) ++f;
      next_first = f;
      if (f < end) return take(f, item);
    }
    while (next < end && claimed[slot(next)]) ++next;
    return next < end && take(next, item);
  }
  bool take(size_t i, size_t* item) {
    claimed[slot(i)] = 1;
    ++running;
    *item = i;
    return true;
  }

  // Item i, claimed by this thread; the lock is not held.  It counts as
  // done whatever it throws.
  void produce_item(size_t i) noexcept {
    std::exception_ptr e;
    try {
      (*produce)(i, stop);
    } catch (...) {
      e = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(mu);
    error[slot(i)] = e;
    done[slot(i)] = 1;
    --running;
    cv.notify_all();
  }

  // A helper: claims and produces items while there are any to claim.
  static void help(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lk(self->mu);
    size_t i = 0;
    while (self->claim(&i)) {
      ++self->busy;
      lk.unlock();
      self->produce_item(i);
      lk.lock();
      --self->busy;
    }
    --self->helpers;
  }

  // With the lock held: how many helpers to post for what can be claimed
  // now (counted as posted), so that each such item has a helper that is
  // not busy with another one.
  size_t helpers_wanted() {
    if (ended) return 0;
    const size_t end = window_end();
    const size_t open = end - std::min(std::max(next, taken), end);
    size_t add = 0;
    while (helpers < most && helpers - busy < open) {
      ++helpers;
      ++add;
    }
    return add;
  }

  static void post(const std::shared_ptr<State>& self, size_t add) {
    if (add == 0) return;
    WorkerPool& pool = worker_pool();
    size_t posted = 0;
    try {
      for (; posted < add; ++posted) pool.post([self] { help(self); });
    } catch (const std::bad_alloc&) {
      // Fewer helpers (no memory to queue them): the caller does the rest.
      std::lock_guard<std::mutex> lk(self->mu);
      self->helpers -= add - posted;
    }
  }
};

OrderedRun::OrderedRun(size_t ahead, size_t helpers, OrderedProduce produce, OrderedShape shape)
    : ahead_(std::max<size_t>(ahead, 1)), produce_(std::move(produce)), shape_(std::move(shape)) {
  helpers = std::min<size_t>(helpers, worker_pool().threads());
  state_ = std::make_shared<State>(ahead_, helpers, produce_, shape_);
}

OrderedRun::~OrderedRun() { leave(); }

void OrderedRun::leave() {
  State& st = *state_;
  st.stop.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lk(st.mu);
  st.ended = true;
  st.cv.wait(lk, [&] { return st.running == 0; });
}

void OrderedRun::add(size_t n) {
  size_t add;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->count += n;
    state_->admit();
    add = state_->helpers_wanted();
  }
  State::post(state_, add);
}

size_t OrderedRun::pending() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->count - state_->taken;
}

bool OrderedRun::room(uint64_t w) const {
  const State& st = *state_;
  std::lock_guard<std::mutex> lk(state_->mu);
  if (st.count - st.taken >= st.ahead) return false;
  const uint64_t bound = shape_.held_bytes;
  return bound == 0 || (st.admitted == st.count && (st.held == 0 || st.held + w <= bound));
}

size_t OrderedRun::await_front() {
  State& st = *state_;
  std::unique_lock<std::mutex> lk(st.mu);
  const size_t i = st.taken;
  if (i >= st.count) throw std::logic_error("ordered run: no item to wait for");
  const size_t s = st.slot(i);
  while (!st.done[s]) {
    if (!st.claimed[s]) {
      // Nobody has started it (a helper may be queued behind jobs that wait
      // for this one, or the run was left): it is produced here.
      size_t item;
      st.take(i, &item);
      lk.unlock();
      st.produce_item(i);
      lk.lock();
      continue;
    }
    st.cv.wait(lk);
  }
  if (std::exception_ptr e = st.error[s]) {
    lk.unlock();
    leave();
    std::rethrow_exception(e);
  }
  return i;
}

void OrderedRun::pop_front() {
  size_t add;
  {
    State& st = *state_;
    std::lock_guard<std::mutex> lk(st.mu);
    const size_t s = st.slot(st.taken);
    st.held -= st.weight[s];
    st.weight[s] = 0;
    st.claimed[s] = st.done[s] = 0;
    st.error[s] = nullptr;
    ++st.taken;
    st.admit();
    add = st.helpers_wanted();
  }
  State::post(state_, add);
}

void ordered_run(size_t count, size_t ahead, size_t helpers, const OrderedProduce& produce,
                 const OrderedConsume& consume, const OrderedReach& reach, const OrderedBefore& before) {
  if (count == 0) return;
  if (std::min<size_t>(helpers, worker_pool().threads()) == 0 || count == 1) {
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < count; ++i) {
      if (before && !before(i)) return;
      produce(i, stop);
      if (!consume(i)) return;
    }
    return;
  }
  OrderedShape shape;
  shape.reach = reach;
  OrderedRun run(ahead, helpers, produce, std::move(shape));
  run.add(count);
  for (size_t i = 0; i < count; ++i) {
    if (before && !before(i)) return;
    run.await_front();
    if (!consume(i)) return;
    run.pop_front();
  }
}

}  // namespace ozarn
