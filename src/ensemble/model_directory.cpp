#include "ensemble/model_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo {

namespace {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the description, which may or may not live in buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

// Closes the descriptor on every path out of read_model_file.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until the end of the data; returns 0 or the failing errno. Reads go
// straight into spare capacity, so a buffer sized from fstat is filled in
// place and only an unexpectedly long file makes it grow.
int read_to_end(int fd, std::string& out) {
  for (;;) {
    if (out.capacity() - out.size() < 4096) out.reserve(out.size() + (out.size() / 2) + 65536);
    const std::size_t old_size = out.size();
    out.resize(out.capacity());
    const ssize_t n = ::read(fd, out.data() + old_size, out.size() - old_size);
    const int error_number = errno;
    out.resize(n > 0 ? old_size + static_cast<std::size_t>(n) : old_size);
    if (n == 0) return 0;
    if (n < 0 && error_number != EINTR) return error_number;
  }
}

}  // namespace

std::string join_model_path(std::string_view directory, std::string_view file_name) {
  std::string path;
  path.reserve(directory.size() + 1 + file_name.size());
  path.append(directory);
  if (!directory.empty() && directory.back() != '/') path.push_back('/');
  path.append(file_name);
  return path;
}

Expected<std::string> read_model_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return make_error("Failed to open " + path + ": file name contained an unexpected NUL byte");
  }
  FileDescriptor file;
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return make_error("Failed to open " + path + ": " + os_error_text(errno));

  std::string content;
  struct stat info;
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // Room for the reported size plus the probe read that meets the end.
    content.reserve(static_cast<std::size_t>(info.st_size) + 4096);
  }
  if (const int error_number = read_to_end(file.fd, content); error_number != 0) {
    return make_error("Failed to read " + path + ": " + os_error_text(error_number));
  }
  return content;
}

}  // namespace tarvo
