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
//
// A body may throw (std::bad_alloc above all). The first exception of a step
// is kept, indices not yet started are skipped, and once every running body
// has returned it is rethrown on the calling thread; no body of the step runs
// after parallel_for has left. Workers that cannot be started (no memory for
// a thread) are tried again on a later step; meanwhile the calling thread
// does the work.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvo {

// Runs body(i) for every i in [0, n); returns when all have finished, or
// throws the first exception a body threw once all running bodies are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Number of worker threads the pool is meant to have.
std::size_t pool_worker_count();

}  // namespace tarvo
