#include "util/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSizes, EveryIndexRunsOnceAndResultsKeepOrder) {
  const std::size_t n = GetParam();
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
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(sums[i], 50 * i + 1225 + 100);
}

TEST(WorkerPool, ConcurrentCallersEachGetTheirOwnResults) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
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
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a deadlocked child dies instead of hanging the test
    const auto out = parallel_map<int>(1000, [](std::size_t i) { return static_cast<int>(i) * 2; });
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
  stop.store(true);
  busy.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, HasAtLeastOneWorker) { EXPECT_GE(pool_worker_count(), 1u); }

}  // namespace
}  // namespace tarvo
