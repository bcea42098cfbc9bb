#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "util/thread_setup.h"

namespace tarvo {

namespace {

// One parallel step. Lives in a shared_ptr so that a worker which claims
// nothing after the step finished still touches valid memory; `body` (owned by
// the caller's stack frame) is only called for claimed indices, all of which
// complete before the caller returns, whether they succeed or throw.
struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  std::size_t chunk;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  // Set once by the first body that throws; later indices are skipped. The
  // exception is rethrown on the calling thread after every chunk is done.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex done_lock;
  std::condition_variable done_signal;
};

// Claims and runs chunks of `job` until none are left. Returns once this
// thread can claim no more work on it. Never throws: a throwing body stops
// its chunk, and every chunk is counted as done either way, so the caller's
// wait ends.
void run_chunks(Job& job) noexcept {
  for (;;) {
    const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (begin >= job.count) return;
    const std::size_t end = std::min(job.count, begin + job.chunk);
    try {
      for (std::size_t i = begin; i < end && !job.failed.load(std::memory_order_relaxed); ++i) {
        (*job.body)(i);
      }
    } catch (...) {
      // current_exception refers to the thrown object: it allocates nothing.
      if (!job.failed.exchange(true)) job.failure = std::current_exception();
    }
    const std::size_t finished = end - begin;
    if (job.done.fetch_add(finished, std::memory_order_acq_rel) + finished == job.count) {
      std::lock_guard<std::mutex> guard(job.done_lock);
      job.done_signal.notify_all();
    }
  }
}

class Pool {
 public:
  explicit Pool(std::size_t workers) : worker_count_(workers) {}

  // The intended number of workers. Fewer may be running while threads
  // cannot be made (memory or thread limits); the calling thread works on
  // every step, so a step completes even with none.
  std::size_t worker_count() const { return worker_count_; }

  // Starts workers until the intended number run or one cannot be started;
  // a later step tries again. Each new worker sets itself up while this
  // thread waits: the memory its set-up shows to be there must not be taken
  // meanwhile by the step this thread is about to run.
  void start_missing_workers() noexcept {
    if (running_.load(std::memory_order_relaxed) >= worker_count_) return;
    std::unique_lock<std::mutex> guard(start_lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;  // another caller is at it
    while (running_.load() < worker_count_) {
      WorkerStart start;
      try {
        std::thread([this, &start] { work(start); }).detach();
      } catch (...) {  // std::system_error (no thread) or std::bad_alloc
        return;
      }
      std::unique_lock<std::mutex> wait(start.lock);
      start.signal.wait(wait, [&] { return start.state != WorkerStart::kPending; });
      if (start.state == WorkerStart::kFailed) return;
      running_.fetch_add(1);
    }
  }

  void run(std::size_t n, const std::function<void(std::size_t)>& body) {
    start_missing_workers();
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = n;
    // Small chunks keep every thread busy when text sizes vary a lot; the
    // shared counter is cheap next to the per-text work.
    job->chunk = std::clamp<std::size_t>(n / (8 * (worker_count_ + 1)), 1, 256);
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back(job);  // may throw: then nothing was queued
    }
    wake_.notify_all();
    // The caller works on its own step too. That alone guarantees progress
    // for nested steps: even when every worker is busy (or waiting inside a
    // body), the thread that started a step can finish it by itself.
    run_chunks(*job);
    {
      std::unique_lock<std::mutex> guard(job->done_lock);
      job->done_signal.wait(guard, [&] { return job->done.load() == job->count; });
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    }
    if (job->failure) std::rethrow_exception(job->failure);
  }

 private:
  // What a new worker tells the thread that started it; lives in that
  // thread's frame, so the worker leaves it alone once it has answered.
  struct WorkerStart {
    enum State { kPending, kReady, kFailed };
    std::mutex lock;
    std::condition_variable signal;
    State state = kPending;
  };

  void work(WorkerStart& start) {
    // A worker that cannot set up what a throw needs would abort the process
    // at its first failed allocation: it ends instead, and a later step
    // starts another.
    const bool ready = prepare_thread_for_exceptions();
    {
      std::lock_guard<std::mutex> guard(start.lock);
      start.state = ready ? WorkerStart::kReady : WorkerStart::kFailed;
      start.signal.notify_one();  // under the lock: `start` may go right after
    }
    if (!ready) return;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [&] { return (job = pending_job()) != nullptr; });
      }
      run_chunks(*job);
    }
  }

  // The oldest step with unclaimed indices; steps fully claimed are dropped.
  // Called with lock_ held.
  std::shared_ptr<Job> pending_job() {
    while (!queue_.empty()) {
      if (queue_.front()->next.load(std::memory_order_relaxed) < queue_.front()->count) {
        return queue_.front();
      }
      queue_.pop_front();
    }
    return nullptr;
  }

  const std::size_t worker_count_;
  std::atomic<std::size_t> running_{0};  // started and set up
  std::mutex start_lock_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
};

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::mutex& creation_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: used until exit
  return *lock;
}

std::atomic<Pool*> g_pool{nullptr};
bool g_fork_handler_registered = false;  // guarded by creation_lock()

// A child created by fork() has none of the parent's threads: forget the
// parent's pool (leaked on purpose, its locks may be held by threads that no
// longer exist) so the child builds its own on first use.
void forget_pool_in_child() {
  g_pool.store(nullptr);
  new (&creation_lock()) std::mutex;
}

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard<std::mutex> guard(creation_lock());
  p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    // No pool without the handler: a child would inherit a pool whose
    // threads are gone. (Not std::call_once: a throwing callable there is
    // not reliable with every C library.)
    if (!g_fork_handler_registered) {
      if (pthread_atfork(nullptr, nullptr, forget_pool_in_child) != 0) throw std::bad_alloc();
      g_fork_handler_registered = true;
    }
    p = new Pool(available_processors());
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  Pool& p = pool();
  if (n == 1 || p.worker_count() <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  p.run(n, body);
}

std::size_t pool_worker_count() { return pool().worker_count(); }

}  // namespace tarvo
