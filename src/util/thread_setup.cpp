#include "util/thread_setup.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>

namespace tarvo {

namespace {

// Far more than the runtime's block of a few dozen bytes (and the table of
// blocks a thread older than the library may have to grow), so that other
// threads allocating at the same moment cannot take it all.
constexpr std::size_t kProbeBytes = 64 * 1024;

// Marks the threads that are set up. A key's value lives in the thread's own
// descriptor, which the C library allocated with the thread: reading it needs
// no allocation, unlike a thread_local of this library would.
struct PreparedMark {
  pthread_key_t key{};
  bool usable = pthread_key_create(&key, nullptr) == 0;
};
const PreparedMark g_prepared;

}  // namespace

bool prepare_thread_for_exceptions() noexcept {
  if (g_prepared.usable && pthread_getspecific(g_prepared.key) != nullptr) return true;
  // Whether the state exists cannot be asked without touching it, and the
  // touch is where the C library would abort. So memory is shown to be there
  // first; the block's small allocation right after the probe is released
  // then finds it.
  void* probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  asm volatile("" : : "r"(probe) : "memory");  // a real request: not folded away with the free
  std::free(probe);
  // Reads the state, which allocates it if new. The runtime declares the
  // function pure: its result must be used, or the call is dropped.
  const int uncaught = std::uncaught_exceptions();
  asm volatile("" : : "r"(uncaught));
  // Without the mark (no key, or no room for its value) the next call probes again.
  if (g_prepared.usable) pthread_setspecific(g_prepared.key, &g_prepared);
  return true;
}

}  // namespace tarvo
