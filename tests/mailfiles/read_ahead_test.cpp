// Files read ahead by the reader's thread: outcomes in the order submitted,
// the byte bound that holds the thread back, and stopping at any point.
#include "mailfiles/read_ahead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/util/scratch_folder.h"

namespace tarvo::mailfiles {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20000};  // a wait that only a fault runs out

using ReadAheadTest = tarvo::testing::ScratchFolder;

TEST_F(ReadAheadTest, OutcomesComeInTheOrderSubmitted) {
  const std::string unmarked = "Subject: one\nContent-Type: text/plain\n\nbody\n";
  const std::string message = "X-Spam-Flag: YES\n" + unmarked;
  const std::string mbox = "From a\nSubject: x\n\nb\n\nFrom b\nSubject: y\n\nc\n";
  const std::string one = file("one.eml", message);
  const std::string several = file("several.mbox", mbox);
  for (const Preparation preparation :
       {Preparation::none, Preparation::mime_1, Preparation::mime_2}) {
    ReadAhead reader(preparation);
    reader.submit({one, dir_ + "/missing"});
    reader.submit({several, dir_, one});
    EXPECT_EQ(reader.outstanding(), 5u);
    ASSERT_EQ(reader.wait(5, kPatience), WaitResult::ready);
    const std::vector<FileOutcome> outcomes = reader.take(5);
    EXPECT_EQ(reader.outstanding(), 0u);
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0].read.data, message);
    ASSERT_EQ(outcomes[0].prepared.has_value(), preparation != Preparation::none);
    if (preparation == Preparation::mime_1) {
      EXPECT_TRUE(outcomes[0].prepared->unchanged);  // the verdict stays
    }
    if (preparation == Preparation::mime_2) {
      EXPECT_EQ(outcomes[0].prepared->text, unmarked);
    }
    EXPECT_EQ(outcomes[1].read.error, ENOENT);
    EXPECT_TRUE(outcomes[2].several);
    EXPECT_EQ(outcomes[2].read.data, mbox);
    EXPECT_FALSE(outcomes[2].prepared.has_value());  // members are split and prepared later
    EXPECT_EQ(outcomes[3].read.error, EISDIR);
    EXPECT_EQ(outcomes[4].read.data, message);
  }
}

TEST_F(ReadAheadTest, TheByteBoundHoldsTheThreadBackUntilTheCallerWaits) {
  // Files the thread reads before they are removed are read; those it holds
  // back for the bound are gone by the time it reads them.
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(file(std::to_string(i), std::string(600, 'x')));
  ReadAhead reader(Preparation::none, 1000);
  reader.submit(paths);
  ASSERT_EQ(reader.wait(2, kPatience), WaitResult::ready);
  std::this_thread::sleep_for(milliseconds(100));  // time to read on, were it not held
  for (std::size_t i = 2; i < paths.size(); ++i) ::unlink(paths[i].c_str());
  ASSERT_EQ(reader.wait(6, kPatience), WaitResult::ready);  // waiting lifts the bound
  const std::vector<FileOutcome> outcomes = reader.take(6);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].read.status, i < 2 ? FileReadStatus::read : FileReadStatus::failed)
        << i;
  }
}

TEST_F(ReadAheadTest, StopsWithFilesStillQueuedOrNeverStarted) {
  const std::string one = file("one.eml", "Subject: x\n\nbody\n");
  {
    ReadAhead never_started(Preparation::mime_2);
  }
  ReadAhead reader(Preparation::mime_1, 1);
  reader.submit(std::vector<std::string>(1000, one));
  ASSERT_EQ(reader.wait(1, kPatience), WaitResult::ready);
  EXPECT_EQ(reader.take(1).size(), 1u);
  reader.stop();
  reader.stop();
}

}  // namespace
}  // namespace tarvo::mailfiles
