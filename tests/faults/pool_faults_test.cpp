// Allocation failures while the worker pool starts its threads: the pool
// either is not made (std::bad_alloc, before any thread starts) or runs
// with the threads it got, and every job posted to it runs; and in the
// ordered runs on it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "alloc_hook.h"
#include "common/ordered_run.h"
#include "common/worker_pool.h"
#include "common/workers.h"

namespace {

TEST(WorkerPoolFaults, StartsWithTheThreadsItGets) {
  const uint64_t first = ozarn_test::allocations_made();
  { ozarn::WorkerPool pool(4); }
  const uint64_t made = ozarn_test::allocations_made() - first;
  for (uint64_t n = 1; n <= made + 2; ++n) {
    std::atomic<int> ran{0};
    std::unique_ptr<ozarn::WorkerPool> pool;
    ozarn_test::fail_allocation_number(ozarn_test::allocations_made() + n);
    try {
      pool = std::make_unique<ozarn::WorkerPool>(4);
    } catch (const std::bad_alloc&) {
    }
    ozarn_test::fail_allocation_number(0);
    if (!pool) continue;
    EXPECT_LE(pool->threads(), 4u);
    for (int j = 0; j < 8; ++j) pool->post([&ran] { ++ran; });
    pool.reset();  // runs what is queued before its threads end
    EXPECT_EQ(ran.load(), 8) << "allocation " << n << " of " << made;
  }
}

// Allocation failures in an ordered run, wherever they fall (the run's own
// state, helpers queued on the pool, the jobs' results, on the caller or on
// a helper thread): the failure reaches the caller as std::bad_alloc, or
// the run gives exactly what it gives without one; never a hang.
TEST(OrderedRunFaults, AFailedAllocationReachesTheCallerOrChangesNothing) {
  const unsigned saved = ozarn::worker_count();
  ozarn::set_worker_count(4);
  auto once = [] {
    std::vector<int> got;
    ozarn::OrderedQueue<std::vector<int>> jobs(4, 4, 64);
    auto take = [&] {
      std::vector<int> r = jobs.next();
      got.insert(got.end(), r.begin(), r.end());
    };
    for (int i = 0; i < 24; ++i) {
      const uint64_t weight = static_cast<uint64_t>(i % 5) * 10;
      while (!jobs.room(weight)) take();
      jobs.submit([i] { return std::vector<int>(static_cast<size_t>(i % 5 + 1), i); }, weight);
    }
    while (jobs.pending() > 0) take();
    std::vector<int> slots(3);
    ozarn::ordered_run(
        30, 3, 4, [&](size_t i, const std::atomic<bool>&) { slots[i % 3] = std::vector<int>(i + 1, 1).back() + static_cast<int>(i); },
        [&](size_t i) {
          got.push_back(slots[i % 3]);
          return true;
        });
    return got;
  };
  const std::vector<int> want = once();
  const uint64_t first = ozarn_test::allocations_made();
  once();
  const uint64_t made = ozarn_test::allocations_made() - first;
  int failed = 0;
  for (uint64_t n = 1; n <= made + 4; ++n) {
    ozarn_test::fail_allocation_number(ozarn_test::allocations_made() + n);
    try {
      EXPECT_EQ(once(), want) << "allocation " << n << " of " << made;
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    ozarn_test::fail_allocation_number(0);
  }
  EXPECT_GT(failed, 0);
  ozarn::set_worker_count(saved);
}

}  // namespace
