// An order-keeping map over the worker pool, for tests that check what a
// step's bodies produce rather than how they write it.
#pragma once

#include <cstddef>
#include <vector>

#include "util/worker_pool.h"

namespace tarvo {

// Order-keeping parallel map: result[i] = f(i).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

}  // namespace tarvo
