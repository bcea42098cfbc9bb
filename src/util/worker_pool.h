// The process-wide data-parallel worker pool.
//
// Created on first use with one worker per processor in the process's
// affinity mask. The calling thread hands a whole step to the pool and blocks
// until every index is done; body(i) writes result i into slot i, so output
// order never depends on scheduling. Work is taken in dynamically sized
// chunks so idle workers pick up what others have not started.
//
// A body may itself call parallel_for (nested steps never deadlock: a waiting
// thread helps run pending work). After fork() the child sees no pool and
// builds a fresh one on first use; the parent's threads are not inherited.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tarvo {

// Runs body(i) for every i in [0, n); returns when all have finished.
// Bodies must not throw.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Number of worker threads the pool has (or will have when first used).
std::size_t pool_worker_count();

// Order-keeping parallel map: result[i] = f(i).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

}  // namespace tarvo
