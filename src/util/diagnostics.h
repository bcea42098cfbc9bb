// Diagnostic lines on the process's standard error (file descriptor 2).
//
// Each line is written with one write() call (retried on short writes and
// EINTR) while holding one module-wide lock, so lines of this module never
// split each other. Python's sys.stderr is deliberately not used: the worker
// threads and the C++ tests must be able to write without the interpreter.
#pragma once

#include <string_view>

namespace tarvo {

// Writes `line` followed by a line feed.
void write_diagnostic_line(std::string_view line);

}  // namespace tarvo
