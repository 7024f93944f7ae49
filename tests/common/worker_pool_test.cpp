// The worker pool: ordered results whatever finishes first, every piece of
// a parallel_for run once, exceptions handed to the caller, nesting without
// deadlock, one worker meaning no other thread, and captured diagnostics.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/worker_pool.h"
#include "common/workers.h"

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

TEST(OrderedJobs, ResultsComeInSubmissionOrderWhateverFinishesFirst) {
  for (unsigned workers : {1u, 2u, 7u}) {
    WithWorkers w(workers);
    // Declared after w, so it is destroyed first, while the worker count it was built under still
    // holds.
    OrderedJobs<int> jobs(worker_pool());
    std::vector<int> got;
    const int n = 60;
    for (int i = 0; i < n; ++i) {
      // Early jobs take longest, so later ones finish first.
      jobs.submit([i] {
        // The sleeps fall in a cycle of seven: jobs 0 to 4 take 1200, 900, 600, 300 and 0
        // microseconds, then job 5 jumps to 1800.
        std::this_thread::sleep_for(std::chrono::microseconds(((60 - i) % 7) * 300));
        return i * i;
      });
      // A result is taken once nine are pending, so submitting and taking overlap; the last eight
      // are left for the loop below.
      if (jobs.pending() > 8) got.push_back(jobs.next());
    }
    while (jobs.pending() > 0) got.push_back(jobs.next());
    ASSERT_EQ(got.size(), static_cast<size_t>(n)) << workers;
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i * i) << workers;
  }
}

TEST(OrderedJobs, OneWorkerRunsEachJobOnTheCallerWhenItsResultIsTaken) {
  WithWorkers w(1);
  EXPECT_EQ(worker_pool().threads(), 0u);
  OrderedJobs<std::thread::id> jobs(worker_pool());
  int ran = 0;
  jobs.submit([&] {
    ++ran;
    return std::this_thread::get_id();
  });
  // Still 0: submit has stored the job without running it, and next() below runs it on this
  // thread.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(jobs.next(), std::this_thread::get_id());
  EXPECT_EQ(ran, 1);
}

TEST(OrderedJobs, AnExceptionComesOutOfNextForItsJobOnly) {
  WithWorkers w(3);
  OrderedJobs<int> jobs(worker_pool());
  jobs.submit([] { return 1; });
  // The return type is spelled out because a lambda that only throws would deduce void, not int.
  jobs.submit([]() -> int { throw std::runtime_error("job 2"); });
  jobs.submit([] { return 3; });
  EXPECT_EQ(jobs.next(), 1);
  // The throw uses up the second job's turn, so the next call moves on to the third.
  EXPECT_THROW(jobs.next(), std::runtime_error);
  EXPECT_EQ(jobs.next(), 3);
}

TEST(ParallelFor, EveryPieceOnceAlsoNestedInsideJobs) {
  for (unsigned workers : {1u, 4u}) {
    WithWorkers w(workers);
    // Jobs on every worker, each splitting its own work again: the callers
    // work on their own pieces, so nothing waits for a busy thread.
    OrderedJobs<std::vector<int>> jobs(worker_pool());
    for (int j = 0; j < 12; ++j)
      jobs.submit([j] {
        std::vector<int> hits(37, 0);
        // Adding instead of assigning exposes a repeat: for j = 3, i = 5 one run leaves 8, two
        // leave 16, none leaves 0. Pieces write separate elements, so they need no lock.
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
  WithWorkers w(3);
  // This also makes the pool exist before the fork. The child inherits its memory but none of its
  // threads, since fork copies the calling thread alone.
  ASSERT_EQ(worker_pool().threads(), 3u);
  pid_t pid = fork();
  if (pid == 0) {
    std::atomic<int> sum{0};
    parallel_for(20, [&](size_t i) { sum.fetch_add(static_cast<int>(i)); });
    // 0 + 1 + ... + 19 = 190. _exit skips the exit handlers and stdio buffers inherited from the
    // test process.
    _exit(sum.load() == 190 && worker_pool().threads() == 3 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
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

}  // namespace
