/*
 * Checks which tokens a text gives in each token mode, and in what order. Table cases run tokenize
 * on short texts, first well-formed and then with broken UTF-8, and compare the whole token list.
 * A further test ties the token counts of the modes to each other. The last one feeds random texts
 * to for_each_word_match and compares its matches with those of a simple scan written here, which
 * decodes one code point at a time.
 */
#include "tfidf/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/unicode_properties.h"
#include "text/utf8.h"
#include "testing/tfidf/tokenize.h"

namespace tarvo {
namespace {

using Tokens = std::vector<std::string>;

constexpr TokenMode kUni = TokenMode::WordUnigrams;
constexpr TokenMode kBi = TokenMode::WordBigrams;
constexpr TokenMode kTri = TokenMode::CharTrigrams;
constexpr TokenMode kUniBi = TokenMode::WordUnigramsAndBigrams;

struct TokenCase {
  const char* why;
  TokenMode mode;
  // A std::string rather than a C string, so that a case can hold a NUL when it is built with an
  // explicit length, as in std::string("ab\0cd", 5).
  std::string text;
  Tokens expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the reason instead of
// a dump of the struct's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.why; }

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, GivesTheTokensInOrder) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(tokenize(Tokenizer{c.mode}, c.text), c.expected);
}

// Some literals are split after a hex escape, as in "\xC3\xA9" "b", because the escape takes in
// all hex digits that follow it and would swallow the b. Keep the split when adding cases where a
// letter from a to f or a digit comes next.
INSTANTIATE_TEST_SUITE_P(
    Modes, TokenizeTest,
    ::testing::Values(
        TokenCase{"empty text, unigrams", kUni, "", {}},
        TokenCase{"empty text, bigrams", kBi, "", {}},
        TokenCase{"empty text, trigrams", kTri, "", {}},
        TokenCase{"empty text, combined", kUniBi, "", {}},
        TokenCase{"one-character runs give no word match", kUniBi, "a b c", {}},
        TokenCase{"trigrams take spaces too", kTri, "a b c", {"a b", " b ", "b c"}},
        TokenCase{"hyphen and apostrophe end runs; digits and underscore are word characters",
                  kUni, "e-mail don't x2 foo_bar 2024", {"mail", "don", "x2", "foo_bar", "2024"}},
        TokenCase{"one word match gives no bigram", kBi, "  hello! ", {}},
        TokenCase{"bigrams of adjacent matches", kBi, "cat the dog", {"cat the", "the dog"}},
        TokenCase{"bigrams skip punctuation, line breaks and one-character words", kBi,
                  "cat, a\r\n(dog)!", {"cat dog"}},
        TokenCase{"combined mode: all unigrams, then all bigrams", kUniBi, "cat the dog",
                  {"cat", "the", "dog", "cat the", "the dog"}},
        TokenCase{"a match at the very end of the text", kUni, "x yz", {"yz"}},
        TokenCase{"NUL separates words and is not a word character", kUni,
                  std::string("ab\0cd", 5), {"ab", "cd"}},
        TokenCase{"NUL takes part in trigrams", kTri, std::string("a\0b", 3),
                  {std::string("a\0b", 3)}},
        TokenCase{"two characters give no trigram", kTri, "ab", {}},
        TokenCase{"two two-byte characters give no trigram", kTri, "\xC3\xA9\xC3\xA9", {}},
        TokenCase{"three characters give one trigram", kTri, "abc", {"abc"}},
        TokenCase{"trigrams count code points, not bytes", kTri, "a\xC3\xA9" "b\xF0\x9F\x98\x80",
                  {"a\xC3\xA9" "b", "\xC3\xA9" "b\xF0\x9F\x98\x80"}},
        TokenCase{"non-ASCII letters are word characters", kUni, "\xC3\xBC" "ber alles",
                  {"\xC3\xBC" "ber", "alles"}},
        TokenCase{"a lone two-byte letter is one character", kUni, "\xC3\xA9", {}},
        TokenCase{"a combining mark stays inside the word", kUni, "e\xCC\x81t x",
                  {"e\xCC\x81t"}},
        TokenCase{"a combining mark counts as a word character of its own", kUni,
                  "e\xCC\x81", {"e\xCC\x81"}},
        TokenCase{"zero width joiner joins", kUni, "a\xE2\x80\x8D" "b", {"a\xE2\x80\x8D" "b"}},
        TokenCase{"non-ASCII digits (Nd) are word characters", kUni, "\xD9\xA1\xD9\xA2",
                  {"\xD9\xA1\xD9\xA2"}},
        TokenCase{"non-ASCII white space and punctuation end runs", kUni,
                  "ab\xC2\xA0" "cd\xE2\x80\x94" "ef\xE3\x80\x82", {"ab", "cd", "ef"}},
        TokenCase{"symbols (So) are not word characters", kUni, "ab\xE2\x98\x83" "cd",
                  {"ab", "cd"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      // Test names may hold only letters, digits and underscores, so the index is used in place of
      // the free text in why.
      return "case" + std::to_string(info.index);
    });

// Raw bytes from fuzzers or tests: an invalid or truncated sequence is one
// U+FFFD per byte, which ends word runs; nothing is read past the end.
class InvalidUtf8Test : public ::testing::TestWithParam<TokenCase> {};

TEST_P(InvalidUtf8Test, DecodesEachBadByteAsReplacement) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(tokenize(Tokenizer{c.mode}, c.text), c.expected);
}

// Worked example: "a\xE2\x82" decodes to a, U+FFFD, U+FFFD, which are three characters and so give
// exactly one trigram, with each bad byte spelled out as EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Bytes, InvalidUtf8Test,
    ::testing::Values(
        TokenCase{"stray continuation byte ends a run", kUni, "ab\x80" "cd", {"ab", "cd"}},
        TokenCase{"truncated sequence at the end", kUni, "ab\xC3", {"ab"}},
        TokenCase{"truncated three-byte lead inside a word", kUni, "ab\xE2\x82" "cd",
                  {"ab", "cd"}},
        TokenCase{"encoded surrogate", kUni, "ab\xED\xA0\x80" "cd", {"ab", "cd"}},
        TokenCase{"bad byte in a trigram spells U+FFFD", kTri, "a\xFF" "b",
                  {"a\xEF\xBF\xBD" "b"}},
        TokenCase{"truncated sequence: one trigram per byte", kTri, "a\xE2\x82",
                  {"a\xEF\xBF\xBD\xEF\xBF\xBD"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      return "case" + std::to_string(info.index);
    });

// The counts the vectorizer relies on: k unigrams, k-1 bigrams, 2k-1
// combined, n-2 trigrams.
TEST(TokenizeTest, TokenCountsFollowTheMatchCount) {
  // With k = 6 and n = 28 the formulas give 6 unigrams, 5 bigrams, 11 combined tokens and 26
  // trigrams.
  const std::string text = "one two, three\tfour\nfive six";  // six matches, 28 characters
  EXPECT_EQ(tokenize(Tokenizer{kUni}, text).size(), 6u);
  EXPECT_EQ(tokenize(Tokenizer{kBi}, text).size(), 5u);
  EXPECT_EQ(tokenize(Tokenizer{kUniBi}, text).size(), 11u);
  EXPECT_EQ(tokenize(Tokenizer{kTri}, text).size(), 26u);
}

// The word matches written plainly: one code point at a time.
Tokens plain_word_matches(std::string_view text) {
  Tokens out;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* start = p;
  std::size_t chars = 0;
  while (p < end) {
    // decode moves p past the character, so its first byte has to be remembered beforehand; it may
    // become the start or the end of a run.
    const char* const here = p;
    if (unicode::is_word_char(utf8::decode(p, end))) {
      // The start is set on the first character of a run only. chars counts code points, so a lone
      // two-byte letter counts as one and gives no match.
      if (chars++ == 0) start = here;
    } else {
      // here is the first byte of the character that ended the run, which leaves that character
      // out of the match.
      if (chars >= 2) out.emplace_back(start, here);
      chars = 0;
    }
  }
  // A run that reaches the end of the text meets no separator, so the loop has not stored it.
  if (chars >= 2) out.emplace_back(start, end);
  return out;
}

// The scanner takes 64 bytes at a time while they are ASCII: runs that
// cross block boundaries, end exactly at one, fill whole blocks, and blocks
// broken by multi-byte characters (also straddling a boundary) must give the
// matches of the plain scan.
TEST(WordMatchesTest, AgreesWithThePlainScanAcrossBlocks) {
  // Pieces of 62 to 65 bytes shift what follows to varying offsets within a block, and make runs
  // just shorter than, equal to and just longer than 64 bytes. The first seven entries must stay
  // short ASCII, since the choice below relies on that.
  const std::vector<std::string> pieces = {
      "a", "ab", "Zz_9", " ", ".", "\n", std::string(1, '\0'), "\x7F", "\xC3\xA9", "\xCC\x81",
      "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", std::string(63, 'w'),
      std::string(64, 'x'), std::string(65, 'y'), std::string(62, ' ')};
  std::mt19937 random(3);
  for (int t = 0; t < 2000; ++t) {
    std::string text;
    const std::size_t count = random() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      // Mostly ASCII pieces, so that whole blocks go the fast way.
      const std::size_t pick = random() % 4 == 0 ? random() % pieces.size() : random() % 7;
      text += pieces[pick];
    }
    Tokens found;
    for_each_word_match(text, [&](std::string_view m) { found.emplace_back(m); });
    ASSERT_EQ(found, plain_word_matches(text)) << "text " << t;
  }
}

}  // namespace
}  // namespace tarvo
