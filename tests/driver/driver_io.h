// Small helpers shared by the test-only driver programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace tarvo::driver {

inline std::string read_all_stdin() {
  std::ios::sync_with_stdio(false);
  // Unformatted iterators keep every byte, whitespace and NUL included.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "driver: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream ss;
  // Inserting an empty file's buffer sets failbit on ss alone, so an empty file still comes back
  // as an empty string and not as an error.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvo::driver
