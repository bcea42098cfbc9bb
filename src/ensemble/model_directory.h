// Reading the files of a model directory, one at a time, into their records
// (the bytes' format is modelfile/'s business; this is the file system's).
//
// A file is opened, read whole into one buffer and closed before it is
// decoded, so at most one file is open at a time. The file's size only sizes
// the buffer: reading goes on until the end of the data, so a file that grows
// or shrinks while it is read is still read whole. Paths are (pointer, length)
// texts; a NUL inside one is reported, never silently cut.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace tarvo {

// The directory text joined with a file name: the bare name for an empty
// directory, no doubled "/" when the directory already ends with one.
std::string join_model_path(std::string_view directory, std::string_view file_name);

// The whole content of the file at `path`, or "Failed to open {path}: ..." /
// "Failed to read {path}: ..." with the system's description of the error
// followed by " (os error N)".
Expected<std::string> read_model_file(const std::string& path);

// Reads and decodes one record; a decoding error becomes
// "Failed to deserialize {path}: {decode error}".
template <class Record, class Decode>
Expected<Record> load_model_file(const std::string& path, Decode decode) {
  Expected<std::string> bytes = read_model_file(path);
  if (!bytes) return std::move(bytes).take_error();
  Expected<Record> record = decode(std::string_view(*bytes));
  if (!record) return make_error("Failed to deserialize " + path + ": " + record.error());
  return record;
}

}  // namespace tarvo
