#include "features/word_counts.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

struct Sample {
  const char* why;
  std::string words;  // lowered text placed at every offset below
  WordCounts expected;
};

// Long stretches are counted 64 bytes at a time and the rest one character at
// a time; sliding each sample across block boundaries checks that a word
// carries its length and its lowercase flag from one block into the next.
TEST(WordCounts, SameCountsAtEveryOffset) {
  const Sample samples[] = {
      {"ASCII words", "12 ab 3c 4", {4, 7, 1}},
      {"long caseless word", "1234567890-1234567890", {1, 21, 1}},
      {"lowercase only at the end", "123456789a", {1, 10, 0}},
      {"non-ASCII lowercase and no-break space", "\xC3\xA9\xC3\xA9\xC2\xA0" "12", {2, 6, 1}},
      {"tabs and line ends", "ab\t\r\n99\x0b\x0c" "z", {3, 5, 1}},
  };
  for (const Sample& s : samples) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      for (char pad : {' ', '\n'}) {
        const std::string text = std::string(offset, pad) + s.words + std::string(70, pad);
        const WordCounts got = count_words(text);
        ASSERT_EQ(got.words, s.expected.words) << s.why << " at offset " << offset;
        ASSERT_EQ(got.word_bytes, s.expected.word_bytes) << s.why << " at offset " << offset;
        ASSERT_EQ(got.caseless_words, s.expected.caseless_words)
            << s.why << " at offset " << offset;
      }
    }
  }
}

TEST(WordCounts, WordLongerThanSeveralBlocks) {
  const std::string digits(300, '7');
  EXPECT_EQ(count_words(digits).caseless_words, 1u);
  EXPECT_EQ(count_words(digits + "x").caseless_words, 0u);
  EXPECT_EQ(count_words("x" + digits).caseless_words, 0u);
  EXPECT_EQ(count_words(digits + " " + digits).word_bytes, 600u);
}

}  // namespace
}  // namespace tarvo
