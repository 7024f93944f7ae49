// Ordered parallel work over the worker pool: items 0, 1, 2 ... are
// produced on the pool's threads and on the caller, and consumed on the
// caller one by one in order, so that what comes out never depends on
// which item finished first.  Every parallel path that hands results over
// in order runs on this one mechanism, in one of three forms:
//   - ordered_run: a known count of items, consumed by a callback;
//   - OrderedRun: the same with the caller driving (items added as they
//     become known, the oldest awaited and popped in turn);
//   - OrderedQueue<R>: jobs submitted as the caller goes, results taken in
//     submission order.
//
// The rules, the same for all three:
//   - The window: at most `ahead` items are produced and not yet consumed,
//     and, with held_bytes, the items in it weigh at most that many bytes
//     together (an item alone always fits).  Item i is started only once it
//     is in the window; the caller keeps results in `ahead` slots used in
//     turn (slot i % ahead), and that bounds what the run holds.
//   - When the caller needs an item no thread has started, it produces it
//     itself: a run inside a job on the pool never waits for threads that
//     are busy elsewhere (nesting costs parallelism, never a deadlock), and
//     with no helper thread at all (one worker) everything runs on the
//     caller, in order.
//   - Whatever produce throws (std::bad_alloc) is kept and rethrown to the
//     caller at that item's turn, once no item is being produced any more:
//     the run is over then.  A run that is left (its object destroyed, or
//     consume throwing or returning false) sets `stop`, starts nothing more
//     and waits for the items being produced.  Nothing is left running
//     either way, and no helper ever holds a result.
//   - Items marked `first` (OrderedShape::first) are started before the
//     others in the window: a long item is done by the time the caller
//     reaches it.  Consumption stays in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ozarn {

using OrderedProduce = std::function<void(size_t item, const std::atomic<bool>& stop)>;
// false ends the run.
using OrderedConsume = std::function<bool(size_t item)>;

// How far ahead items may be started now (at most `ahead`, at least 1);
// asked with the run's lock held, so it must be quick and take no lock the
// items take.
using OrderedReach = std::function<size_t()>;
// false ends the run, as consume's false does.
using OrderedBefore = std::function<bool(size_t item)>;

// What shapes a run's window besides `ahead`.  The functions are asked with
// the run's lock held, on any thread: quick, never throwing, and about
// items already added.
struct OrderedShape {
  OrderedReach reach;                     // narrows `ahead` as the run goes
  uint64_t held_bytes = 0;                // 0: no bound on the window's weight
  std::function<uint64_t(size_t)> weigh;  // an item's bytes, for held_bytes
  std::function<bool(size_t)> first;      // items started before the others
};

class OrderedRun {
 public:
  // helpers: at most that many threads of the pool besides the caller.
  OrderedRun(size_t ahead, size_t helpers, OrderedProduce produce, OrderedShape shape = {});
  // Leaves the run: nothing more starts, and the items being produced are
  // waited for.
  ~OrderedRun();
  OrderedRun(const OrderedRun&) = delete;
  OrderedRun& operator=(const OrderedRun&) = delete;

  size_t ahead() const { return ahead_; }
  // n more items, numbered on from those added before.
  void add(size_t n = 1);
  // Items added and not popped.
  size_t pending() const;
  // Whether an item of weight bytes, added now, would be in the window.
  bool room(uint64_t weight) const;
  // Waits for the oldest item not popped (which must exist), producing it
  // here when no thread has started it, and returns its number; what
  // producing it threw is rethrown here, ending the run.
  size_t await_front();
  // The oldest item is consumed: its slot is free, the window moves on.
  void pop_front();
  // Ends the run as the destructor does.
  void leave();

 private:
  struct State;
  const size_t ahead_;
  OrderedProduce produce_;
  OrderedShape shape_;
  std::shared_ptr<State> state_;
};

// Returns when items 0 .. count - 1 are consumed or the run was ended.
// before, when given, is the caller's own work for item i, done on the
// caller just before it waits for item i (and before consume(i)).
void ordered_run(size_t count, size_t ahead, size_t helpers, const OrderedProduce& produce,
                 const OrderedConsume& consume, const OrderedReach& reach = nullptr,
                 const OrderedBefore& before = nullptr);

// Jobs returning R, run on the pool's threads (at most helpers of them)
// and on the caller; results taken with next() in submission order.  At
// most `ahead` jobs are pending (submitted and not taken), within
// held_bytes of weight (0: no bound); the caller asks room() and takes
// results until there is room before it submits.
template <class R>
class OrderedQueue {
 public:
  OrderedQueue(size_t ahead, size_t helpers, uint64_t held_bytes = 0)
      : slots_(std::max<size_t>(ahead, 1)),
        run_(slots_.size(), helpers, [this](size_t i, const std::atomic<bool>&) { produce(i); },
             shape(held_bytes)) {}
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  size_t pending() const { return run_.pending(); }
  bool room(uint64_t weight = 0) const { return run_.room(weight); }

  // std::length_error when `ahead` jobs are pending already.
  void submit(std::function<R()> job, uint64_t weight = 0) {
    if (run_.pending() >= slots_.size()) throw std::length_error("ordered queue full");
    Slot& s = slots_[(taken_ + run_.pending()) % slots_.size()];
    s.job = std::move(job);
    s.weight = weight;
    try {
      run_.add();
    } catch (...) {
      s.job = nullptr;
      throw;
    }
  }

  // The result of the oldest pending job (which must exist), waiting for it
  // or running it here; what the job threw is rethrown, ending the queue.
  R next() {
    Slot& s = slots_[run_.await_front() % slots_.size()];
    R r = std::move(*s.result);
    s.result.reset();
    run_.pop_front();
    ++taken_;
    return r;
  }

 private:
  struct Slot {
    std::function<R()> job;
    std::optional<R> result;
    uint64_t weight = 0;
  };
  OrderedShape shape(uint64_t held_bytes) {
    OrderedShape s;
    if (held_bytes > 0) {
      s.held_bytes = held_bytes;
      s.weigh = [this](size_t i) { return slots_[i % slots_.size()].weight; };
    }
    return s;
  }
  void produce(size_t i) {
    Slot& s = slots_[i % slots_.size()];
    std::function<R()> job = std::move(s.job);
    s.job = nullptr;
    s.result.emplace(job());
  }

  // Before run_: the run is left (nothing touches a slot any more) before
  // the slots and the results never taken go.
  std::vector<Slot> slots_;
  size_t taken_ = 0;
  OrderedRun run_;
};

}  // namespace ozarn
