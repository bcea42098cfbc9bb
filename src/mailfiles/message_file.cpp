#include "mailfiles/message_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::mailfiles {
namespace {

constexpr std::string_view kEnvelope = "From ";

// Closes the descriptor on every way out of read_message_file.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file whole: one read when it still has the size it was seen with
// (a short read of a regular file is its end; asking for one byte more than
// that size tells a file that has grown since), more when it has grown.
bool read_to_end(int fd, std::size_t size, std::string& data) {
  data.resize(size + 1);
  std::size_t used = 0;
  while (true) {
    if (used == data.size()) data.resize(data.size() + (std::size_t{1} << 16));
    const std::size_t wanted = data.size() - used;
    const ssize_t got = ::read(fd, data.data() + used, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    used += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  data.resize(used);
  return true;
}

// A character of a field's name: printable ASCII but the colon.
bool field_name_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e && byte != ':';
}

bool field_at(std::string_view head, std::size_t at) {
  std::size_t end = at;
  while (end < head.size() && field_name_char(head[end])) ++end;
  return end > at && end < head.size() && head[end] == ':';
}

}  // namespace

FileRead read_message_file(std::string_view path) {
  FileRead result;
  if (path.find('\0') != std::string_view::npos) {
    result.error = EINVAL;
    return result;
  }
  const std::string terminated(path);
  Descriptor file;
  do {
    file.fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    result.error = errno;
    return result;
  }
  if (S_ISDIR(status.st_mode)) {
    result.error = EISDIR;  // what opening a folder as a file says in Python
    return result;
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kWholeReadLimit) {
    result.status = FileReadStatus::not_small_regular;
    return result;
  }
  if (!read_to_end(file.fd, static_cast<std::size_t>(status.st_size), result.data)) {
    result.error = errno;
    result.data.clear();
    return result;
  }
  result.status = FileReadStatus::read;
  return result;
}

bool opens_as_mail(std::string_view data) {
  const std::string_view head = data.substr(0, kMailLookAt);
  if (head.substr(0, kEnvelope.size()) != kEnvelope) return field_at(head, 0);
  // An envelope line ends at its first line break ("\r\n", "\r" or "\n"); the
  // space after "From" keeps the line itself from being read as a field.
  const std::size_t end = head.find_first_of("\r\n");
  if (end == std::string_view::npos) return false;
  const bool crlf = head[end] == '\r' && end + 1 < head.size() && head[end + 1] == '\n';
  return field_at(head, end + (crlf ? 2 : 1));
}

bool may_hold_several_members(std::string_view data) {
  if (data.substr(0, kEnvelope.size()) != kEnvelope) return false;
  for (std::size_t line = data.find('\n'); line != std::string_view::npos;
       line = data.find('\n', line + 1)) {
    if (data.substr(line + 1, kEnvelope.size()) == kEnvelope) return true;
  }
  return false;
}

}  // namespace tarvo::mailfiles
