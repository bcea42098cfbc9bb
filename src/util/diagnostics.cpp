/*
 * Joins the text and its line feed in one buffer before taking the lock, then writes until all
 * bytes are out or an error other than EINTR drops the rest.
 */
#include "util/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tarvo {

namespace {
std::mutex& diagnostics_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: used until exit
  return *lock;
}
}  // namespace

void write_diagnostic_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard<std::mutex> guard(diagnostics_lock());
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    // If 3 of 10 bytes went out, the next write starts at byte 3 with 7 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarvo
