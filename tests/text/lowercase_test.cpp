/*
 * Compares to_lowercase with fixed UTF-8 results, one table for plain mappings and one for the
 * sigma whose form depends on its neighbours. Both tables feed the same parameterised test.
 * Separate tests cover append_lowercase on a filled string and long ASCII runs broken by two-byte
 * letters.
 */
#include "text/lowercase.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvo {
namespace {

using namespace std::string_view_literals;

// The texts are views built with the sv suffix, which carries the length; as plain C strings, the
// cases with a NUL inside would be cut short there.
struct LowercaseCase {
  std::string_view input;
  std::string_view expected;
  const char* why;
};

class LowercaseTest : public testing::TestWithParam<LowercaseCase> {};

TEST_P(LowercaseTest, MatchesPythonStrLower) {
  EXPECT_EQ(to_lowercase(GetParam().input), GetParam().expected) << GetParam().why;
}

// Expected values are those of Python's str.lower().
INSTANTIATE_TEST_SUITE_P(
    Mappings, LowercaseTest,
    testing::Values(
        LowercaseCase{""sv, ""sv, "empty"},
        LowercaseCase{"Hello, WORLD 123!"sv, "hello, world 123!"sv, "ASCII"},
        LowercaseCase{"AB\0CD\0"sv, "ab\0cd\0"sv, "NUL does not end the text"},
        LowercaseCase{"@[`{"sv, "@[`{"sv, "neighbours of the ASCII letters stay"},
        LowercaseCase{"ÀÉÎ ÿ"sv, "àéî ÿ"sv, "Latin-1"},
        LowercaseCase{"İ"sv, "i\u0307"sv, "one-to-many mapping grows the text"},
        LowercaseCase{"xİx"sv, "xi\u0307x"sv, "one-to-many mapping inside a word"},
        LowercaseCase{"ǅ"sv, "ǆ"sv, "titlecase letter"},
        LowercaseCase{"\u212A"sv, "k"sv, "Kelvin sign lowers to ASCII"},
        LowercaseCase{"ẞ"sv, "ß"sv, "capital sharp s"},
        LowercaseCase{"\U00010400\U0001E900"sv, "\U00010428\U0001E922"sv, "astral letters"},
        LowercaseCase{"日本語"sv, "日本語"sv, "uncased script"},
        LowercaseCase{"\xFF"sv, "\uFFFD"sv, "invalid byte becomes U+FFFD"},
        LowercaseCase{"A\xCE"sv, "a\uFFFD"sv, "truncated sequence at the end"},
        LowercaseCase{"\xED\xA0\x80Z"sv, "\uFFFD\uFFFD\uFFFDz"sv, "encoded surrogate"}));

// Sigma becomes final if a cased letter comes before it and none comes after, with case-ignorable
// characters skipped in both directions. In "ΑΣ'Α" the forward scan passes the apostrophe and
// meets Α, so the result is σ; in "ΑΣ'" it meets the end, so the result is ς. A character that is
// neither cased nor case-ignorable, such as a hyphen or NUL, stops the scan.
INSTANTIATE_TEST_SUITE_P(
    FinalSigma, LowercaseTest,
    testing::Values(
        LowercaseCase{"Σ"sv, "σ"sv, "alone: nothing cased before"},
        LowercaseCase{"ΑΣ"sv, "ας"sv, "word-final"},
        LowercaseCase{"ΣΑ"sv, "σα"sv, "word-initial"},
        LowercaseCase{"ΑΣΑ"sv, "ασα"sv, "inside a word"},
        LowercaseCase{"ΟΔΟΣ ΟΔΟΣ."sv, "οδος οδος."sv, "final in each word"},
        LowercaseCase{"ΣΣ"sv, "σς"sv, "the first sigma makes the second final"},
        LowercaseCase{"ΑΣΣ"sv, "ασς"sv, "a sigma follows: not final"},
        LowercaseCase{"AΣ"sv, "aς"sv, "preceded by an ASCII letter"},
        LowercaseCase{"A.Σ"sv, "a.ς"sv, "ASCII case-ignorable skipped backwards"},
        LowercaseCase{"A.:'^`Σ"sv, "a.:'^`ς"sv, "every ASCII case-ignorable"},
        LowercaseCase{".Σ"sv, ".σ"sv, "only case-ignorables before"},
        LowercaseCase{"A-Σ"sv, "a-σ"sv, "a hyphen is neither cased nor case-ignorable"},
        LowercaseCase{"Α\u0301Σ"sv, "α\u0301ς"sv, "combining mark skipped backwards"},
        LowercaseCase{"ΑΣ\u0301"sv, "ας\u0301"sv, "combining mark skipped forwards"},
        LowercaseCase{"ΑΣ'Α"sv, "ασ'α"sv, "cased letter after a case-ignorable"},
        LowercaseCase{"ΑΣ'"sv, "ας'"sv, "only case-ignorables after"},
        LowercaseCase{"ʰΣ"sv, "ʰσ"sv, "cased but also case-ignorable: skipped"},
        LowercaseCase{"ǅΣ"sv, "ǆς"sv, "titlecase counts as cased"},
        LowercaseCase{"ΑΣ\0Α"sv, "ας\0α"sv, "NUL after: stops the forward scan"},
        LowercaseCase{"Α\0Σ"sv, "α\0σ"sv, "NUL before: stops the backward scan"},
        LowercaseCase{"\0Σ\0"sv, "\0σ\0"sv, "between NULs"},
        LowercaseCase{"ΑΣ\xFF"sv, "ας\uFFFD"sv, "invalid byte after is not cased"},
        LowercaseCase{"Α\xFFΣ"sv, "α\uFFFDσ"sv, "invalid byte before is not cased"}));

TEST(AppendLowercase, AppendsWithoutClearing) {
  std::string out = "Keep ";
  // The sigma is final here because the space after it ends the forward scan.
  append_lowercase(out, "ΑΣ AND");
  append_lowercase(out, "Σ");
  // Each call is its own text: the second sigma has nothing cased before it.
  EXPECT_EQ(out, "Keep ας andσ");
}

TEST(Lowercase, LongAsciiRunsAroundOtherCharacters) {
  // Exercises the eight-bytes-at-a-time ASCII scan at every alignment.
  std::string input, expected;
  // É takes two bytes, so the runs start at bytes 0, 2, 5, 9, 14 and so on. Lengths from 0 to 39
  // cover runs shorter than one eight-byte block as well as runs of several blocks with a
  // remainder.
  for (int i = 0; i < 40; ++i) {
    input += std::string(static_cast<std::size_t>(i), 'Q') + "É";
    expected += std::string(static_cast<std::size_t>(i), 'q') + "é";
  }
  EXPECT_EQ(to_lowercase(input), expected);
}

}  // namespace
}  // namespace tarvo
