// The C++ runtime's per-thread state, set up before a throw needs it.
//
// The runtime keeps each thread's exception state (and std::call_once's) in
// thread-local storage. Beneath a Python extension the runtime is loaded with
// dlopen (inside the module, or as a library beside it), and the C library
// then allocates that storage on each thread's first use of it and aborts the
// process when the allocation fails:
// a thread whose first throw is a std::bad_alloc would end the process
// instead of reaching its catch. Every thread that may throw (the pool's
// workers when they start, the interpreter's thread on each call) sets the
// state up first, at a point where a shortage can still be reported.
#pragma once

namespace tarvo {

// Makes sure the calling thread's runtime state exists. false when memory is
// too short to set it up safely; nothing was touched then, and the caller
// must report running out of memory without throwing.
bool prepare_thread_for_exceptions() noexcept;

}  // namespace tarvo
