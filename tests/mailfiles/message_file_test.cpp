// Message files read whole: what is read, what is left to the Python reading,
// and the errno of what fails.
#include "mailfiles/message_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/util/scratch_folder.h"

namespace tarvo::mailfiles {
namespace {

using MessageFile = tarvo::testing::ScratchFolder;

TEST_F(MessageFile, ReadsRegularFilesWhole) {
  const std::string with_nul("Subject: a\n\nbody\0after", 22);
  for (const std::string& data : {std::string(), std::string("Subject: x\n\nhi\n"), with_nul,
                                  std::string(200000, 'x')}) {
    const FileRead read = read_message_file(file("m", data));
    EXPECT_EQ(read.status, FileReadStatus::read);
    EXPECT_EQ(read.data, data);
  }
}

TEST_F(MessageFile, FailuresCarryTheirErrno) {
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_ + "/missing", ENOENT},
      {dir_, EISDIR},
      {std::string("/tmp/a\0b", 8), EINVAL},
      {file("plain", "x") + "/below", ENOTDIR},
  };
  for (const auto& c : cases) {
    const FileRead read = read_message_file(c.path);
    EXPECT_EQ(read.status, FileReadStatus::failed) << c.path;
    EXPECT_EQ(read.error, c.error) << c.path;
  }
}

TEST_F(MessageFile, LeavesPipesAndLargeFilesToTheCaller) {
  // A pipe nobody writes to must not block the reader.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  created_.push_back(fifo);
  EXPECT_EQ(read_message_file(fifo).status, FileReadStatus::not_small_regular);
  const std::string large = file("large", std::string(kWholeReadLimit + 1, 'x'));
  EXPECT_EQ(read_message_file(large).status, FileReadStatus::not_small_regular);
  const std::string limit = file("limit", std::string(kWholeReadLimit, 'x'));
  EXPECT_EQ(read_message_file(limit).data.size(), kWholeReadLimit);
}

TEST(SeveralMembers, OnlyALaterEnvelopeLineCanSplit) {
  const struct {
    const char* data;
    bool several;
  } cases[] = {
      {"From a\nSubject: x\n\nbody\n", false},
      {"From a\nSubject: x\n\nbody\n\nFrom b\nSubject: y\n", true},
      {"From a\nFrom b\n", true},  // the Python split decides what it makes of it
      {"From a\r\nSubject: x\r\n\r\nFrom b\r\n", true},
      {"Subject: x\n\nFrom b\n", false},  // no envelope line first: one message
      {"From a\nSubject: x\n\nFrom: not an envelope\n", false},
      {"From a\nbody\n From b\n", false},
      {"From a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_hold_several_members(c.data), c.several) << c.data;
  }
}

TEST(OpensAsMail, AFieldNameAndColonAfterAnEnvelopeLineOrNot) {
  const std::string inside = std::string(kMailLookAt - 1, 'a') + ":";
  const std::string past = std::string(kMailLookAt, 'a') + ":";
  const struct {
    std::string data;
    bool mail;
  } cases[] = {
      {"Subject: x\n", true},
      {"From a\nSubject: x\n", true},
      {"From a\r\nSubject: x\n", true},
      {"From a\rSubject: x\n", true},
      {"From a\r\n\nSubject: x\n", false},  // an empty line first: no header block
      {"From: a\n", true},                    // a field, not an envelope line
      {"From a", false},
      {"Subject : x\n", false},  // a space is no part of a name
      {":x\n", false},
      {" folded\nSubject: x\n", false},  // left to the full look
      {std::string("S\0: x\n", 6), false},
      {"S\xe9: x\n", false},
      {"", false},
      {inside, true},
      {past, false},
      {"From a\n" + inside.substr(7), true},
      {"From a\n" + past.substr(7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opens_as_mail(c.data), c.mail) << c.data.substr(0, 40);
  }
}

}  // namespace
}  // namespace tarvo::mailfiles
