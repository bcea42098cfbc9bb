/*
 * Exercises parallel_for and parallel_map under the conditions most likely to break a shared
 * thread pool: nesting, several callers at once, fork and throwing bodies. Bodies report through
 * atomics or returned values, and the calling thread checks them after the step has ended. The
 * fork tests run a step in the child and pass its verdict back as an exit status. Several tests
 * repeat their steps over many rounds, since a race may show up only now and then.
 */
#include "util/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "testing/util/parallel_map.h"

namespace tarvo {
namespace {

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSizes, EveryIndexRunsOnceAndResultsKeepOrder) {
  const std::size_t n = GetParam();
  // Sized once and never grown, because atomics cannot be moved; the counters start at zero.
  std::vector<std::atomic<int>> runs(n);
  const auto out = parallel_map<std::size_t>(n, [&](std::size_t i) {
    runs[i].fetch_add(1);
    return i * 3 + 1;
  });
  ASSERT_EQ(out.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i], i * 3 + 1);
    EXPECT_EQ(runs[i].load(), 1) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolSizes, ::testing::Values(0, 1, 2, 3, 17, 1000, 100000));

TEST(WorkerPool, NestedStepsDoNotDeadlock) {
  // Every outer body starts an inner step: with more outer bodies than
  // threads, all threads end up waiting inside bodies at some point.
  const auto sums = parallel_map<std::size_t>(64, [](std::size_t i) {
    const auto inner = parallel_map<std::size_t>(
        50, [&](std::size_t j) {
          const auto innermost = parallel_map<std::size_t>(3, [&](std::size_t k) { return k; });
          return i + j + innermost[2];
        });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  // Each inner value is i + j + 2, as innermost[2] is 2. Over 50 values of j that adds up to 50 *
  // i, plus 0 + 1 + ... + 49 = 1225, plus 50 * 2 = 100; for i = 1 the sum is 1375.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(sums[i], 50 * i + 1225 + 100);
}

TEST(WorkerPool, ConcurrentCallersEachGetTheirOwnResults) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
    // c is captured by value because the loop changes it while the threads run. It also sets the
    // callers' ranges apart, 0 to 199 for the first and 1000 to 1199 for the second, so a result
    // delivered to the wrong caller shows up.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        const auto out = parallel_map<int>(200, [&](std::size_t i) { return c * 1000 + static_cast<int>(i); });
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i] != c * 1000 + static_cast<int>(i)) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(WorkerPool, UsableInChildAfterFork) {
  // Use the pool first so the parent has live workers when it forks.
  ASSERT_EQ(parallel_map<int>(100, [](std::size_t i) { return static_cast<int>(i); })[99], 99);
  // Only the forking thread exists in the child, so the parent's workers are not there to take up
  // its step.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a deadlocked child dies instead of hanging the test
    const auto out = parallel_map<int>(1000, [](std::size_t i) { return static_cast<int>(i) * 2; });
    // _exit skips the exit handlers and stream flushing inherited from the parent, so the child
    // cannot repeat the parent's test output.
    _exit(out[999] == 1998 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, ForkWhileAnotherThreadKeepsThePoolBusy) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      parallel_for(500, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
    }
  });
  // Gives the busy thread time to get its steps going, so that the fork is likely to land in the
  // middle of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    const auto out = parallel_map<int>(300, [](std::size_t i) { return static_cast<int>(i); });
    _exit(out[299] == 299 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The flag has to be set before the join, or the busy loop would never end.
  stop.store(true);
  busy.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A throwing body: the first exception reaches the caller, and only after
// every body that had started has returned (the bodies use the caller's
// frame, which is gone once parallel_for has left).
struct ThrowCase {
  const char* why;
  std::size_t count;
  // Must not be zero, since it is used as a divisor. Index 0 always throws, so every case has at
  // least one exception; with 400 of 400 it is the only one.
  std::size_t throwing_every;  // index i throws when i % throwing_every == 0
};

class ThrowingBodies : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingBodies, FirstExceptionRethrownAfterEveryRunningBody) {
  const ThrowCase& c = GetParam();
  std::atomic<int> running{0};
  std::atomic<bool> left{false};
  std::atomic<int> started_after_leaving{0};
  std::atomic<std::size_t> runs{0};
  for (int round = 0; round < 20; ++round) {
    left = false;
    bool caught = false;
    try {
      parallel_for(c.count, [&](std::size_t i) {
        if (left.load()) started_after_leaving.fetch_add(1);
        running.fetch_add(1);
        runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Lowered before the throw, so a throwing body does not leave the count raised and look as
        // if it were still running.
        running.fetch_sub(1);
        if (i % c.throwing_every == 0) throw std::bad_alloc();
      });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    left = true;
    EXPECT_TRUE(caught) << c.why;
    EXPECT_EQ(running.load(), 0) << c.why;
  }
  // Leaves time for a body that wrongly starts late to be counted before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started_after_leaving.load(), 0) << c.why;
  // When every body throws, the first exception should make the step skip most remaining indices.
  // For 2000 indices over 20 rounds, fewer than 20000 of the 40000 possible runs may happen.
  if (c.throwing_every == 1 && c.count > 100) {
    EXPECT_LT(runs.load(), 20 * c.count / 2) << "indices not skipped";
  }
  // The pool is whole afterwards.
  const auto out = parallel_map<std::size_t>(1000, [](std::size_t i) { return i; });
  EXPECT_EQ(out[999], 999u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrowingBodies,
    ::testing::Values(ThrowCase{"every body throws, callers and workers alike", 2000, 1},
                      ThrowCase{"one body in many", 400, 400},
                      ThrowCase{"a single index runs on the caller", 1, 1},
                      ThrowCase{"two indices", 2, 2}));

TEST(WorkerPool, ExceptionKeepsItsTypeAndPassesThroughNestedSteps) {
  // Not derived from std::exception, so catching it by type shows that the original object passed
  // through both the inner and the outer step.
  struct Marker {
    int value;
  };
  try {
    parallel_for(16, [](std::size_t i) {
      parallel_for(16, [&](std::size_t j) {
        if (i == 5 && j == 7) throw Marker{57};
      });
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const Marker& m) {
    EXPECT_EQ(m.value, 57);
  }
}

TEST(WorkerPool, ConcurrentThrowingStepsEachGetTheirOwnException) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        try {
          parallel_for(300, [&](std::size_t i) {
            // Round 49 gives index 245, still below 300, so exactly one index throws in every
            // round. The thrown value is the caller's own number, which exposes an exception
            // handed to the wrong caller.
            if (i == static_cast<std::size_t>(round) * 5) throw c;
          });
          wrong.fetch_add(1);
        } catch (int thrown) {
          if (thrown != c) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, HasAtLeastOneWorker) { EXPECT_GE(pool_worker_count(), 1u); }

}  // namespace
}  // namespace tarvo
