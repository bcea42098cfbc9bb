/*
 * Checks the feature vector computed from a text and its lowercased form. One worked example and a
 * set of tiny texts compare whole vectors, so a feature that fires by mistake is caught too;
 * tables of short texts then pin down one feature at a time. Features are addressed by index, so
 * reordering them breaks these tests. A last test feeds random bytes and asks only for finite,
 * non-negative values.
 */
#include "features/custom_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "text/lowercase.h"

namespace tarvo {
namespace {

// Derives the lowered text from the raw one, so the two views agree; tests that use this helper
// depend on to_lowercase as well.
FeatureVector features_of(std::string_view text) {
  return compute_features(text, to_lowercase(text));
}

// Checks the listed features and that every other feature is 0.0.
void expect_features(const FeatureVector& actual, const std::map<std::size_t, double>& nonzero) {
  // Walks all features and not just the listed ones: an index absent from the map is expected to
  // be exactly 0.0. The comparison has no tolerance, so expected values are written as quotients
  // and not as rounded decimals.
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    auto it = nonzero.find(i);
    const double expected = it == nonzero.end() ? 0.0 : it->second;
    EXPECT_EQ(actual[i], expected) << "feature " << i << " " << kFeatureNames[i];
  }
}

// The tests below use bare indices, and these names tie some of those numbers to a meaning.
TEST(CustomFeatures, NamesStartAndEndAsDocumented) {
  EXPECT_EQ(kFeatureNames[0], "html_tag_ratio");
  EXPECT_EQ(kFeatureNames[17], "char_run_ratio");
  EXPECT_EQ(kFeatureNames[28], "mailing_list");
}

TEST(CustomFeatures, WorkedExampleGivesEveryValue) {
  const std::string text =
      "Subject: URGENT Re: Your Account\n"
      "Dear user, click here NOW to verify your account!!! Only $49.99 today.\n"
      "<b>FREE</b> &amp; 100% guaranteed...\n"
      "List-Unsubscribe: 12345";
  // Most ratios below divide by the byte length, so this stops the test at once if an edit to the
  // text makes the divisor wrong.
  ASSERT_EQ(text.size(), 164u);
  const double n = 164.0;
  // The text has 23 words and 22 white space bytes, so feature 7 is (164 - 22) / 23. Feature 10 is
  // the 10 capitals of the first line over its 32 bytes, line feed left out. Feature 17 counts two
  // runs, "!!!" and "...". Feature 19 divides the words by 9 pieces: the eight '.' and '!'
  // characters each end one, including the point inside 49.99, and the last line adds the ninth.
  expect_features(features_of(text), {
                                         {0, 2 / n},
                                         {2, 21 / n},
                                         {3, 3 / n},
                                         {6, 3.0},  // account, verify, urgent
                                         {7, 142.0 / 23.0},
                                         {8, 22 / n},
                                         {10, 10.0 / 32.0},
                                         {11, 1.0},
                                         {12, 1.0},
                                         {14, 1 / n},
                                         {16, 7 / n},
                                         {17, 2 / n},
                                         {18, 12 / n},
                                         {19, 23.0 / 9.0},
                                         {20, 2.0},  // urgent, guaranteed
                                         {21, 1 / n * 100.0},
                                         {24, 2.0 / 23.0 * 100.0},  // urgent, now
                                         {25, 2.0},  // click here, verify your account
                                         {26, 3.0 / 23.0},  // $49.99, 100%, 12345
                                         {27, 1.0},
                                         {28, 1.0},
                                     });
}

// An empty std::string still has a valid data pointer, so the empty case in the table below does
// not cover this one.
TEST(CustomFeatures, DefaultEmptyViewsGiveZeros) {
  // A default view has a null data pointer, which must never reach memchr.
  expect_features(compute_features(std::string_view(), std::string_view()), {});
}

// The lowered text is written out by hand, which keeps these cases independent of to_lowercase.
struct WholeVectorCase {
  const char* why;
  std::string text;
  std::string lowered;
  std::map<std::size_t, double> nonzero;
};

class WholeVector : public testing::TestWithParam<WholeVectorCase> {};

TEST_P(WholeVector, MatchesExpectation) {
  const WholeVectorCase& c = GetParam();
  expect_features(compute_features(c.text, c.lowered), c.nonzero);
}

using namespace std::string_literals;

// Lengths are in bytes but runs are in characters: three U+200B take 9 bytes and form one run,
// giving 1/9. "Hi!" splits at the '!' into "Hi" and an empty piece, so one word over two pieces is
// 0.5. The s suffix is needed for texts with NUL, as conversion from a plain literal would stop
// there. "\xA9" and "a" are separate literals because a hex escape would swallow the a. Cases are
// named by index since `why` holds spaces, which test names cannot.
INSTANTIATE_TEST_SUITE_P(
    TinyTexts, WholeVector,
    testing::Values(
        WholeVectorCase{"empty text: all zeros", "", "", {}},
        WholeVectorCase{"one letter", "a", "a", {{7, 1.0}, {11, 1.0}, {19, 1.0}}},
        WholeVectorCase{"one word and two sentence pieces",
                        "Hi!",
                        "hi!",
                        {{2, 1 / 3.0}, {3, 1 / 3.0}, {7, 3.0}, {8, 1 / 3.0}, {10, 1 / 3.0},
                         {11, 1.0}, {19, 0.5}}},
        WholeVectorCase{"uppercase non-ASCII letter counts per character over bytes",
                        "\xC3\x89",
                        "\xC3\xA9",
                        {{2, 0.5}, {7, 2.0}, {10, 0.5}, {11, 1.0}, {19, 1.0}}},
        WholeVectorCase{"lowercase non-ASCII only is not mixed",
                        "\xC3\xA9",
                        "\xC3\xA9",
                        {{7, 2.0}, {11, 1.0}, {19, 1.0}}},
        WholeVectorCase{"ASCII next to non-ASCII is mixed",
                        "\xC3\xA9" "a",
                        "\xC3\xA9" "a",
                        {{7, 3.0}, {11, 1.0}, {13, 1.0}, {19, 1.0}}},
        WholeVectorCase{"zero-width characters count raw and form one caseless word and a run",
                        "\u200B\u200B\u200B",
                        "\u200B\u200B\u200B",
                        {{7, 9.0}, {11, 1.0}, {15, 3.0}, {17, 1 / 9.0}, {19, 1.0}, {26, 1.0}}},
        WholeVectorCase{"NUL is an ordinary character: no cut, one word, one run",
                        "\0\0\0"s,
                        "\0\0\0"s,
                        {{7, 3.0}, {11, 1.0}, {17, 1 / 3.0}, {19, 1.0}, {26, 1.0}}},
        WholeVectorCase{"keyword after NUL is still found",
                        "\0List-Id:"s,
                        "\0list-id:"s,
                        {{2, 2 / 9.0}, {7, 9.0}, {8, 2 / 9.0}, {10, 2 / 9.0}, {11, 1.0},
                         {19, 1.0}, {28, 1.0}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct FeatureCase {
  const char* why;
  std::string text;
  std::size_t index;
  double expected;
};

class SingleFeature : public testing::TestWithParam<FeatureCase> {};

// Only the listed feature is checked here; the same text may well set others.
TEST_P(SingleFeature, HasExpectedValue) {
  const FeatureCase& c = GetParam();
  EXPECT_EQ(features_of(c.text)[c.index], c.expected) << c.why;
}

// The share of capitals is taken over the first line's bytes. "ABC\r" keeps its CR, giving 3/4,
// whereas in "ABC\r\nx" the CR belongs to the line break and the result is 3/3. In "AB\rcd\nEFGH"
// the line is the 5 bytes before the LF, with 2 capitals.
INSTANTIATE_TEST_SUITE_P(
    FirstLine, SingleFeature,
    testing::Values(
        FeatureCase{"leading LF leaves an empty first line", "\nABC", 10, 0.0},
        FeatureCase{"leading LF: no first line flag", "\nABC", 11, 0.0},
        FeatureCase{"CR before LF is not part of the line", "ABC\r\nx", 10, 1.0},
        FeatureCase{"lone CR stays in the line", "ABC\r", 10, 0.75},
        FeatureCase{"lone CR does not end the line", "AB\rcd\nEFGH", 10, 2 / 5.0},
        FeatureCase{"line of only CR", "\r\nABC", 11, 0.0},
        FeatureCase{"capitals after the first line do not count", "ab\nCD", 10, 0.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Multi-byte characters count once above the fraction but with all their bytes below it. The four
// numeric characters take 1 + 2 + 3 + 2 bytes, giving 4/8, and "ééé" is one run in 6 bytes,
// although no byte repeats next to itself. "a..b" splits into "a", an empty piece and "b", so its
// single word gives 1/3.
INSTANTIATE_TEST_SUITE_P(
    RunsAndWords, SingleFeature,
    testing::Values(
        FeatureCase{"one run however long", "aaaaaa", 17, 1 / 6.0},
        FeatureCase{"two adjacent runs", "aaabbb", 17, 2 / 6.0},
        FeatureCase{"pairs are no runs", "aabbaa", 17, 0.0},
        FeatureCase{"runs of multi-byte characters compare code points", "ééé", 17, 1 / 6.0},
        FeatureCase{"a run may span the first line break", "a\n\n\nb", 17, 1 / 5.0},
        FeatureCase{"word of digits has no lowercase", "123", 26, 1.0},
        FeatureCase{"capitals are lowered first", "ABC", 26, 0.0},
        FeatureCase{"one-byte words never count", "5 $ %", 26, 0.0},
        FeatureCase{"caseless script word", "\u05E9\u05DC\u05D5\u05DD", 26, 1.0},
        FeatureCase{"no-break space splits words", "a\u00A0b", 7, 1.0},
        FeatureCase{"ideographic space splits words", "ab\u3000cd", 7, 2.0},
        FeatureCase{"zero-width space does not split words", "a\u200Bb", 7, 5.0},
        FeatureCase{"information separator is not white space", "a\x1c" "b", 7, 3.0},
        FeatureCase{"next line splits words", "ab\u0085c", 19, 2.0},
        FeatureCase{"empty sentence pieces count", "a..b", 19, 1 / 3.0},
        FeatureCase{"numeric covers Nd, Nl and No", "7\u0663\u2163\u00B2", 18, 4 / 8.0},
        FeatureCase{"substitute characters counted in the raw text", "@3 47 10 2", 16, 6 / 10.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Keywords match as substrings, so "know" contains "now" and gives one hit in two words, or 50. A
// keyword counts once however often it occurs: "now now now" is 1 in 3 words. Features 23 and 24
// are percentages of the word count, while 6, 9, 20 and 25 are plain counts and 12 and 28 are
// flags.
INSTANTIATE_TEST_SUITE_P(
    Keywords, SingleFeature,
    testing::Values(
        FeatureCase{"capitals are lowered before the keyword test", "NOW", 24, 100.0},
        FeatureCase{"keyword inside a longer word", "I know", 24, 50.0},
        FeatureCase{"reply marker inside a word", "more: x", 12, 1.0},
        FeatureCase{"reply marker as prefix", "replying", 12, 1.0},
        FeatureCase{"domain ending inside a host name", "vega.gallery", 23, 100.0},
        FeatureCase{"both shortener domains", "bit.ly/a goo.gl/b", 23, 100.0},
        FeatureCase{"repeated keyword counts once", "now now now", 24, 1 / 3.0 * 100.0},
        FeatureCase{"longer keyword and its prefix both count", "limited time", 24, 50.0},
        FeatureCase{"shorter keyword inside a longer one", "tax refund", 25, 2.0},
        FeatureCase{"typographic apostrophe does not match", "don\u2019t miss", 20, 0.0},
        FeatureCase{"plain apostrophe matches", "Don't miss", 20, 1.0},
        FeatureCase{"shared keyword counts in every table", "urgent", 6, 1.0},
        FeatureCase{"list header in a quoted body", "> List-Id: <x>", 28, 1.0},
        FeatureCase{"two list headers still one flag", "x-loop: list-id:", 28, 1.0},
        FeatureCase{"charset names", "UTF-8 ISO-8859-1 base64 windows-1252", 9, 4.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Random byte strings, invalid UTF-8 included, drawn from an alphabet that
// exercises every scanner: every value must stay finite and non-negative.
// Some are long enough for the block and four-piece paths; under the
// sanitizer build this also checks that nothing is read out of bounds.
TEST(CustomFeatures, AnyBytesGiveFiniteNonNegativeValues) {
  // Characters are drawn byte by byte, so multi-byte sequences are usually torn apart and complete
  // ones arise by chance. The s suffix keeps the NUL and everything after it in the alphabet.
  const std::string alphabet =
      "aZ9+/=<>&#;:!?.$@ \t\r\n\0http://www.\xC3\xA9\xE2\x80\x8B\xC2\xA0\xFF\xC0\xE2\x80\xF0\x9F"s;
  // The fixed seed makes a failing round repeatable. The standard defines the output of mt19937,
  // and plain remainders avoid the library distributions, whose results may differ between
  // implementations.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Every twentieth round may reach 2999 bytes and the others stay below 64. Length 0 is
    // possible, so the empty text is drawn as well.
    const std::size_t length = round % 20 == 0 ? rng() % 3000 : rng() % 64;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    const FeatureVector f = features_of(text);
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
      // A ratio with a zero divisor would show up here as infinity or NaN. The assertion ends the
      // test at the first bad value and names the feature and the round.
      ASSERT_TRUE(std::isfinite(f[i]) && f[i] >= 0.0) << "feature " << i << " of round " << round;
    }
  }
}

}  // namespace
}  // namespace tarvo
