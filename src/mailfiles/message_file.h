// A message file read whole, for the folder reading of the tools
// (tarvo_tools/mail_sources.py): a regular file up to a bound is read with one
// open and as few reads as its size allows, so that a reader thread can fetch
// the next files of a folder without the interpreter while the classifier
// works on the last ones. Everything else (pipes, devices, large mbox files)
// is left to the Python reading, which walks such files line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::mailfiles {

// Files above this size are mbox files of many messages, read line by line.
inline constexpr std::uint64_t kWholeReadLimit = std::uint64_t{1} << 24;

enum class FileReadStatus {
  read,               // data holds the file's bytes
  not_small_regular,  // not a regular file, or larger than kWholeReadLimit
  failed,             // error holds the errno of the failed call
};

struct FileRead {
  FileReadStatus status = FileReadStatus::failed;
  int error = 0;
  std::string data;
};

// `path` is a file system path as bytes; a NUL inside it fails with EINVAL.
FileRead read_message_file(std::string_view path);

// The bytes of a message's start that decide whether it is mail
// (tarvo_tools/mail_check.py, LOOK_AT).
inline constexpr std::size_t kMailLookAt = std::size_t{16} << 10;

// Whether the bytes open as nearly all mail opens: a header field's name and
// its colon, after an envelope line ("From ...") or not, within the first
// kMailLookAt bytes. The rule is mail_check's quick one (_MAIL_START), which
// decides nearly every message the reader reads; what opens otherwise is
// looked at in full there.
bool opens_as_mail(std::string_view data);

// Whether the bytes of a file may hold several mbox members: it opens with an
// envelope line ("From ") and a later line opens with one too. When not, the
// file is one message whatever it holds.
bool may_hold_several_members(std::string_view data);

}  // namespace tarvo::mailfiles
