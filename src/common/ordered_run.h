// Ordered parallel work over the worker pool: items 0 .. count - 1 are
// produced on the pool's threads and on the caller, and consumed on the
// caller one by one in order, so that what comes out never depends on
// which item finished first.
//
//   - At most `ahead` items are produced and not yet consumed: item i is
//     started only once item i - ahead has been consumed.  The caller keeps
//     its results in `ahead` slots used in turn (slot i % ahead), and that
//     bounds what the run holds.
//   - When the caller needs an item no thread has started, it produces it
//     itself: a run inside a job on the pool never waits for threads that
//     are busy elsewhere, and with no helper thread at all (one worker)
//     everything runs on the caller, in order.
//   - Whatever produce throws (std::bad_alloc) is kept and rethrown to the
//     caller at that item's turn, once no item is being produced any more;
//     so is whatever consume throws.  Nothing is left running either way.
//   - before, when given, is the caller's own work for item i, done on the
//     caller just before it waits for item i (and before consume(i)).
//   - consume returning false ends the run: no item is started after it,
//     and `stop` (given to produce) tells items being produced to end early.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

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

// Returns when every item is consumed or the run was ended.  helpers: at
// most that many threads of the pool besides the caller.  reach, when
// given, narrows `ahead` as the run goes.
void ordered_run(size_t count, size_t ahead, size_t helpers, const OrderedProduce& produce,
                 const OrderedConsume& consume, const OrderedReach& reach = nullptr,
                 const OrderedBefore& before = nullptr);

}  // namespace ozarn
