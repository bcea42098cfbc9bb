/*
 * Checks how model files are found, read and handed to a decoder. A path is joined from directory
 * and name, the file is read whole as bytes, and a decoder turns those bytes into a value. Each
 * stage has its own error prefix (open, read or deserialize) followed by the path, and the tests
 * compare the full messages, so changing the wording breaks them.
 */
#include "ensemble/model_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvo {
namespace {

struct JoinCase {
  const char* directory;
  const char* expected;
};

class JoinModelPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinModelPath, JoinsWithExactlyOneSeparator) {
  EXPECT_EQ(join_model_path(GetParam().directory, "model1.msgpack"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinModelPath,
    ::testing::Values(JoinCase{"", "model1.msgpack"},            // current directory
                      JoinCase{"d", "d/model1.msgpack"},         // separator added
                      JoinCase{"d/", "d/model1.msgpack"},        // not doubled
                      JoinCase{"/", "/model1.msgpack"},          // root
                      JoinCase{"d//", "d//model1.msgpack"}));    // used unchanged

// Takes the wording from strerror, so the tests fix only the layout around it. On Linux, number 2
// is a missing file and 21 means that the path is a directory.
std::string os_error(int number) {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

class ReadModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarvo_model_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs even when SetUp failed; `dir_` is then empty and the command removes nothing.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned for reading.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// The NULs at index 5 and at the very end would expose any handling as a C string, which would cut
// the content. An empty file is a success with an empty string, not an error.
TEST_F(ReadModelFile, ReadsTheWholeContentNulsIncluded) {
  std::string content(200000, 'x');
  content[5] = '\0';
  content.back() = '\0';
  auto read = read_model_file(write("big", content));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, content);
  auto empty = read_model_file(write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(ReadModelFile, ReadsFilesWhoseReportedSizeIsWrong) {
  // /proc files report size 0 but have content: the size only sizes the buffer.
  auto read = read_model_file("/proc/self/status");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_NE(read->find("Name:"), std::string::npos);
}

TEST_F(ReadModelFile, ReportsOpenAndReadErrors) {
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(read_model_file(missing).error(), "Failed to open " + missing + ": " + os_error(2));
  // Opening a directory for reading succeeds on Linux and only the read fails, which is how the
  // test reaches the second message.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(read_model_file(dir_ + "/sub").error(),
            "Failed to read " + dir_ + "/sub: " + os_error(21));
}

TEST_F(ReadModelFile, NulInThePathIsReportedNotCut) {
  // This file is what a path cut at the NUL would name. Without it, a cut path would merely fail
  // as missing; with it, the cut would show as a successful read.
  write("a", "content");
  // The NUL is added as a one-character string, because a literal holding it would end there when
  // converted.
  const std::string path = dir_ + "/a" + std::string(1, '\0') + "b";
  EXPECT_EQ(read_model_file(path).error(),
            "Failed to open " + path + ": file name contained an unexpected NUL byte");
}

// The decoder sees exactly the 5 bytes written, and its own message is kept behind the prefix. A
// successful decode passes its value through unchanged.
TEST_F(ReadModelFile, DecodeErrorsNameThePath) {
  const std::string path = write("record", "bytes");
  auto failing = [](std::string_view bytes) -> Expected<int> {
    return make_error("saw " + std::to_string(bytes.size()) + " bytes");
  };
  EXPECT_EQ((load_model_file<int>(path, failing).error()),
            "Failed to deserialize " + path + ": saw 5 bytes");
  auto decoding = [](std::string_view bytes) -> Expected<int> {
    return static_cast<int>(bytes.size());
  };
  EXPECT_EQ(*(load_model_file<int>(path, decoding)), 5);
  // Open errors are not wrapped as decoding errors.
  EXPECT_EQ((load_model_file<int>(dir_ + "/none", decoding).error()),
            "Failed to open " + dir_ + "/none: " + os_error(2));
}

}  // namespace
}  // namespace tarvo
