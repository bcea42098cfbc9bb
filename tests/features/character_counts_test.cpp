#include "features/character_counts.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

std::string alternating(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(i % 2 == 0 ? 'q' : 'z');
  return s;
}

struct RunSample {
  const char* why;
  std::string text;  // holds no 'q' or 'z', which the padding is made of
  std::uint64_t runs;
  std::uint64_t letter_a;
};

// Long ASCII stretches are counted 64 bytes at a time; sliding each sample
// across block boundaries checks that a run carries its length from one
// block into the next, and into and out of the character-by-character path.
TEST(CharacterCounts, SameRunsAtEveryOffset) {
  const RunSample samples[] = {
      {"three equal", "aaa", 1, 3},
      {"two equal", "aa", 0, 2},
      {"run longer than a block", std::string(100, 'a'), 1, 100},
      {"runs side by side", "aabbbccccdd", 2, 2},
      {"non-ASCII before a run", "\xC3\xA9" "aaa", 1, 3},
      {"non-ASCII run", "\xC3\xA9\xC3\xA9\xC3\xA9", 1, 0},
      {"run across the first line feed", "\n\n\n", 1, 0},
      {"line feeds then a run", "b\nb\naaa", 1, 3},
  };
  for (const RunSample& s : samples) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      const std::string text = alternating(offset) + s.text + alternating(81);
      const CharacterCounts counts = count_characters(text);
      ASSERT_EQ(counts.long_runs, s.runs) << s.why << " at offset " << offset;
      ASSERT_EQ(counts.ascii['a'], s.letter_a) << s.why << " at offset " << offset;
    }
  }
}

TEST(CharacterCounts, InvalidBytesCountAsReplacementCharacters) {
  const CharacterCounts counts = count_characters("\xFF\xFF\xFF" "a\xC3");
  EXPECT_EQ(counts.non_ascii, 4u);
  EXPECT_EQ(counts.long_runs, 1u);
  EXPECT_EQ(counts.ascii['a'], 1u);
}

}  // namespace
}  // namespace tarvo
