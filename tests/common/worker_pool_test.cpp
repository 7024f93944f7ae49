// The worker pool: ordered results whatever finishes first, every piece of
// a parallel_for run once, exceptions handed to the caller, nesting without
// deadlock, one worker meaning no other thread, and captured diagnostics;
// ordered runs: items consumed in order whatever finishes first, never more
// than `ahead` of them produced and not consumed, a throw on any thread
// reaching the caller with nothing left running, an early end, and runs
// nested in jobs of the pool that all end.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/ordered_run.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "support/support.h"

namespace {

using namespace ozarn;

// Sets the worker count for one test and puts the previous one back.
class WithWorkers {
 public:
  // The initialiser reads the old count before the body changes it. Restoring in the destructor
  // also covers a test that an ASSERT leaves early.
  explicit WithWorkers(unsigned n) : saved_(worker_count()) { set_worker_count(n); }
  ~WithWorkers() { set_worker_count(saved_); }

 private:
  unsigned saved_;
};

// A small delay that differs from item to item, so that later items often
// finish first.
void jitter(size_t i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300)); }

TEST(OrderedQueue, ResultsComeInSubmissionOrderWhateverFinishesFirst) {
  for (unsigned workers : {1u, 2u, 7u}) {
    WithWorkers w(workers);
    OrderedQueue<int> jobs(9, workers);
    std::vector<int> got;
    const int n = 60;
    for (int i = 0; i < n; ++i) {
      // Early jobs take longest, so later ones finish first.
      jobs.submit([i] {
        std::this_thread::sleep_for(std::chrono::microseconds(((60 - i) % 7) * 300));
        return i * i;
      });
      if (jobs.pending() > 8) got.push_back(jobs.next());
    }
    while (jobs.pending() > 0) got.push_back(jobs.next());
    ASSERT_EQ(got.size(), static_cast<size_t>(n)) << workers;
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i * i) << workers;
  }
}

TEST(OrderedQueue, OneWorkerRunsEachJobOnTheCallerWhenItsResultIsTaken) {
  WithWorkers w(1);
  EXPECT_EQ(worker_pool().threads(), 0u);
  OrderedQueue<std::thread::id> jobs(4, 8);
  int ran = 0;
  jobs.submit([&] {
    ++ran;
    return std::this_thread::get_id();
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(jobs.next(), std::this_thread::get_id());
  EXPECT_EQ(ran, 1);
}

// Results never taken (a run that ends early) are gone, with all they hold,
// once the queue is: nothing of them lives on in a worker, where a process
// that ends at once would never destroy it.
TEST(OrderedQueue, ResultsNotTakenAreGoneWithTheQueue) {
  WithWorkers w(4);
  std::atomic<int> alive{0};
  struct Held {
    explicit Held(std::atomic<int>& n) : n(n) { ++n; }
    ~Held() { --n; }
    std::atomic<int>& n;
  };
  for (int round = 0; round < 200; ++round) {
    {
      OrderedQueue<std::shared_ptr<Held>> jobs(6, 4);
      for (int j = 0; j < 6; ++j) jobs.submit([&alive] { return std::make_shared<Held>(alive); });
      if (round % 2) jobs.next();
    }
    ASSERT_EQ(alive.load(), 0) << round;
  }
}

// A throw ends the queue at its job's turn: the results before it come
// out, and nothing is running once it reaches the caller.
TEST(OrderedQueue, AThrowReachesTheCallerAtItsTurnWithNothingLeftRunning) {
  for (unsigned workers : {1u, 3u}) {
    WithWorkers w(workers);
    std::atomic<int> running{0};
    OrderedQueue<int> jobs(8, workers);
    for (int i = 0; i < 8; ++i)
      jobs.submit([i, &running]() -> int {
        ++running;
        jitter(static_cast<size_t>(i));
        --running;
        if (i == 2) throw std::bad_alloc();
        return i;
      });
    EXPECT_EQ(jobs.next(), 0);
    EXPECT_EQ(jobs.next(), 1);
    EXPECT_THROW(jobs.next(), std::bad_alloc);
    EXPECT_EQ(running.load(), 0) << workers;
  }
}

// The window in count and in held bytes: room() says no once `ahead` jobs
// are pending or their weight would pass the bound (a job alone always
// fits), no more than that are ever running or done and not taken, and a
// submit past `ahead` is refused.
TEST(OrderedQueue, RoomBoundsThePendingJobsInCountAndBytes) {
  for (unsigned workers : {1u, 4u}) {
    WithWorkers w(workers);
    OrderedQueue<int> jobs(5, workers, 100);
    EXPECT_TRUE(jobs.room(1000));  // alone, anything fits
    jobs.submit([] { return 0; }, 1000);
    EXPECT_FALSE(jobs.room(1));
    EXPECT_EQ(jobs.next(), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(jobs.room(30));
      jobs.submit([i] { return i; }, 30);
    }
    EXPECT_FALSE(jobs.room(30));
    EXPECT_TRUE(jobs.room(10));
    jobs.submit([] { return 3; }, 10);
    jobs.submit([] { return 4; }, 0);
    EXPECT_FALSE(jobs.room(0));  // five pending
    EXPECT_THROW(jobs.submit([] { return 5; }), std::length_error);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(jobs.next(), i) << workers;
    EXPECT_TRUE(jobs.room(100));
  }
}

TEST(ParallelFor, EveryPieceOnceAlsoNestedInsideJobs) {
  for (unsigned workers : {1u, 4u}) {
    WithWorkers w(workers);
    // Jobs on every worker, each splitting its own work again: the callers
    // work on their own pieces, so nothing waits for a busy thread.
    OrderedQueue<std::vector<int>> jobs(12, workers);
    for (int j = 0; j < 12; ++j)
      jobs.submit([j] {
        std::vector<int> hits(37, 0);
        parallel_for(hits.size(), [&](size_t i) { hits[i] += j + static_cast<int>(i); });
        return hits;
      });
    for (int j = 0; j < 12; ++j) {
      std::vector<int> hits = jobs.next();
      for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], j + static_cast<int>(i)) << workers;
    }
    parallel_for(0, [](size_t) { FAIL(); });
  }
}

TEST(ParallelFor, TheFirstExceptionReachesTheCallerAfterAllPiecesEnded) {
  WithWorkers w(4);
  std::atomic<int> ended{0};
  EXPECT_THROW(parallel_for(50,
                            [&](size_t i) {
                              std::this_thread::sleep_for(std::chrono::microseconds(100));
                              // Counted before the throw, so piece 10 is among the 50 as well.
                              ended.fetch_add(1);
                              if (i == 10) throw std::runtime_error("piece");
                            }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 50);
}

TEST(WorkerPool, AForkedChildGetsAPoolOfItsOwn) {
  SKIP_ON_WINDOWS("fork");
#ifndef _WIN32
  WithWorkers w(3);
  ASSERT_EQ(worker_pool().threads(), 3u);
  pid_t pid = fork();
  if (pid == 0) {
    std::atomic<int> sum{0};
    parallel_for(20, [&](size_t i) { sum.fetch_add(static_cast<int>(i)); });
    _exit(sum.load() == 190 && worker_pool().threads() == 3 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
#endif
}

TEST(ReportCapture, KeepsTheThreadsDiagnosticsUntilTaken) {
  FILE* err = std::tmpfile();
  set_streams(nullptr, err);
  std::string kept;
  std::thread other([&] {
    ReportCapture cap;
    report("%s: one %d\n", 1);
    report("%s: two\n");
    kept = cap.take();
    // The capture object is still alive here, yet this line is expected in the stream, because
    // take() has already been called.
    report("%s: after\n");
  });
  // Joining first makes kept and the stream's contents complete before this thread reads them.
  other.join();
  set_streams(nullptr, nullptr);
  std::rewind(err);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_EQ(kept, std::string(program_name()) + ": one 1\n" + program_name() + ": two\n");
  EXPECT_EQ(std::string(buf, n), std::string(program_name()) + ": after\n");
}

TEST(OrderedRun, ConsumesInOrderAndNeverRunsFurtherAheadThanAsked) {
  for (unsigned workers : {1u, 2u, 8u}) {
    WithWorkers w(workers);
    const size_t count = 200, ahead = 5;
    std::vector<size_t> slots(ahead), order;
    std::atomic<size_t> consumed{0}, worst{0};
    ordered_run(
        count, ahead, workers,
        [&](size_t i, const std::atomic<bool>&) {
          const size_t lead = i - consumed.load();
          size_t seen = worst.load();
          while (lead > seen && !worst.compare_exchange_weak(seen, lead)) {
          }
          jitter(i);
          slots[i % ahead] = i * 3;
        },
        [&](size_t i) {
          order.push_back(slots[i % ahead] / 3);
          consumed.store(i + 1);
          return true;
        });
    ASSERT_EQ(order.size(), count) << workers;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], i);
    EXPECT_LT(worst.load(), ahead) << workers;
  }
}

TEST(OrderedRun, AThrowReachesTheCallerAtItsTurnWithNothingLeftRunning) {
  for (unsigned workers : {1u, 4u}) {
    WithWorkers w(workers);
    std::atomic<int> running{0};
    std::vector<size_t> consumed;
    auto produce = [&](size_t i, const std::atomic<bool>&) {
      ++running;
      jitter(i);
      --running;
      if (i == 37) throw std::bad_alloc();
    };
    EXPECT_THROW(ordered_run(100, 8, workers, produce,
                             [&](size_t i) {
                               consumed.push_back(i);
                               return true;
                             }),
                 std::bad_alloc);
    EXPECT_EQ(running.load(), 0);
    ASSERT_EQ(consumed.size(), 37u) << workers;
    EXPECT_EQ(consumed.back(), 36u);
    // And a throw from consume.
    EXPECT_THROW(ordered_run(100, 8, workers, produce,
                             [&](size_t i) {
                               if (i == 5) throw std::runtime_error("consume");
                               return true;
                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
  }
}

TEST(OrderedRun, ConsumeEndsTheRunAndStopsItemsBeingProduced) {
  WithWorkers w(4);
  std::atomic<size_t> produced{0};
  std::atomic<bool> saw_stop{false};
  size_t last = 0;
  ordered_run(
      1000, 16, 4,
      [&](size_t, const std::atomic<bool>& stop) {
        ++produced;
        for (int k = 0; k < 50 && !stop.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (stop.load()) saw_stop = true;
      },
      [&](size_t i) {
        last = i;
        return i < 10;
      });
  EXPECT_EQ(last, 10u);
  EXPECT_LE(produced.load(), 11u + 16u);
}

// The caller's own part of each item comes just before it waits for the
// item, in order, on the caller; false from it ends the run there.
TEST(OrderedRun, TheCallersPartComesBeforeEachItemIsAwaited) {
  for (unsigned workers : {1u, 4u}) {
    WithWorkers w(workers);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> steps;
    std::atomic<size_t> produced{0};
    ordered_run(
        100, 4, workers,
        [&](size_t i, const std::atomic<bool>&) {
          jitter(i);
          ++produced;
        },
        [&](size_t i) {
          steps.push_back("consume " + std::to_string(i));
          return true;
        },
        nullptr,
        [&](size_t i) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          if (i == 30) return false;
          steps.push_back("before " + std::to_string(i));
          return true;
        });
    ASSERT_EQ(steps.size(), 60u) << workers;
    for (size_t i = 0; i < 30; ++i) {
      EXPECT_EQ(steps[2 * i], "before " + std::to_string(i));
      EXPECT_EQ(steps[2 * i + 1], "consume " + std::to_string(i));
    }
    // Items 30 .. 33 may have been started; none after them.
    EXPECT_LE(produced.load(), 34u) << workers;
  }
}

TEST(OrderedRun, RunsNestedInPoolJobsAllEnd) {
  WithWorkers w(3);
  OrderedQueue<size_t> jobs(12, 3);
  for (size_t j = 0; j < 12; ++j)
    jobs.submit([j] {
      size_t sum = 0;
      std::vector<size_t> slot(4);
      ordered_run(
          50, 4, 3, [&](size_t i, const std::atomic<bool>&) { slot[i % 4] = i + j; },
          [&](size_t i) {
            sum += slot[i % 4];
            return true;
          });
      return sum;
    });
  for (size_t j = 0; j < 12; ++j) EXPECT_EQ(jobs.next(), 50 * 49 / 2 + 50 * j);
}

}  // namespace

// Items marked first start before the others in the window (a helper's
// first claim is the first such item, not the oldest), and the items
// started and not consumed never weigh more than the bound together
// unless one is alone; consumption stays in order.
TEST(OrderedRun, FirstItemsStartEarlyAndTheWindowsWeightStaysBounded) {
  WithWorkers w(2);
  const size_t count = 60, ahead = 10;
  const uint64_t bound = 200;
  std::vector<uint64_t> weight(count);
  for (size_t i = 0; i < count; ++i) weight[i] = 10 + (i * 37) % 30;
  OrderedShape shape;
  shape.held_bytes = bound;
  shape.weigh = [&](size_t i) { return weight[i]; };
  shape.first = [](size_t i) { return i % 5 == 4; };
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::vector<size_t> on_helper;
  uint64_t live = 0;
  size_t live_items = 0, over = 0;
  std::atomic<int> others{0};
  auto produce = [&](size_t i, const std::atomic<bool>&) {
    {
      std::lock_guard<std::mutex> lk(mu);
      live += weight[i];
      if (++live_items > 1 && live > bound) ++over;
      if (std::this_thread::get_id() != caller) on_helper.push_back(i);
    }
    if (i == 0) {
      // Held until the helper has claimed something, so that its first
      // claim is made while item 0 is the oldest.
      for (int t = 0; t < 10000 && others.load() == 0; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ++others;
      jitter(i);
    }
  };
  OrderedRun run(ahead, 1, produce, shape);
  run.add(count);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(run.await_front(), i);
    {
      std::lock_guard<std::mutex> lk(mu);
      live -= weight[i];
      --live_items;
    }
    run.pop_front();
  }
  EXPECT_EQ(over, 0u);
  ASSERT_FALSE(on_helper.empty());
  // Items 0 .. 7 weigh 196, with item 8 232: the window starts as 0 .. 7,
  // and 4 is its first item marked first.
  EXPECT_EQ(on_helper.front(), 4u);
}
