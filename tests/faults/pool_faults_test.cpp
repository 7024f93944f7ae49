// Allocation failures while the worker pool starts its threads: the pool
// either is not made (std::bad_alloc, before any thread starts) or runs
// with the threads it got, and every job posted to it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>

#include "alloc_hook.h"
#include "common/worker_pool.h"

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

}  // namespace
