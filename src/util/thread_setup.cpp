#include "util/thread_setup.h"

#include <cstdlib>
#include <exception>

namespace tarvo {

namespace {

// Far more than the runtime's block of a few dozen bytes (and the table of
// blocks a thread older than the library may have to grow), so that other
// threads allocating at the same moment cannot take it all.
constexpr std::size_t kProbeBytes = 64 * 1024;

}  // namespace

bool prepare_thread_for_exceptions() noexcept {
  // Whether the state exists cannot be asked without touching it, and the
  // touch is where the C library would abort. So memory is shown to be there
  // first; the block's small allocation right after the probe is released
  // then finds it.
  void* probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  asm volatile("" : : "r"(probe) : "memory");  // a real request: not folded away with the free
  std::free(probe);
  return std::uncaught_exceptions() >= 0;  // reads the state: allocated now if new
}

}  // namespace tarvo
