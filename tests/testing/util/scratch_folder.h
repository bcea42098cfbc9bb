// A test fixture with a folder of its own under /tmp, for tests that read
// real files: file() writes one, and the folder goes with everything written.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvo::testing {

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& name : created_) ::unlink(name.c_str());
    ::rmdir(dir_.c_str());
  }
  // Writes `data` to the file `name` in the folder; returns its path.
  std::string file(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    created_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> created_;  // removed at the end of the test
};

}  // namespace tarvo::testing
