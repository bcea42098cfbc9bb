/*
 * Checks the property lookup against fixed code points and the quick predicates against the
 * lookup. White space is compared over the whole code space, the word predicate against the tables
 * for ASCII only. Selected code points then pin down complete flag sets and the word class beyond
 * ASCII.
 */
#include "text/unicode_properties.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo::unicode {
namespace {

TEST(Properties, WhiteSpaceIsExactlyTheUnicodeList) {
  const std::vector<char32_t> expected = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found, found_fast;
  // Goes through every code point, surrogates included, so an extra match fails as surely as a
  // missing one. The ascending order lets the results be compared directly with the sorted list.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (has(cp, kWhiteSpace)) found.push_back(cp);
    if (is_white_space(cp)) found_fast.push_back(cp);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(found_fast, expected);
}

TEST(Properties, AsciiFastPathsAgreeWithTheTables) {
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    // The cast prints the code point as a number in a failure message.
    EXPECT_EQ(is_word_char(cp), has(cp, kWordFlags)) << static_cast<unsigned>(cp);
    EXPECT_EQ(is_white_space(cp), has(cp, kWhiteSpace)) << static_cast<unsigned>(cp);
  }
}

struct FlagCase {
  char32_t cp;
  std::uint16_t flags;
  const char* what;
};

class FlagTest : public testing::TestWithParam<FlagCase> {};

// Compares the whole flag word, so a surplus flag fails too: U+200B must have kCaseIgnorable and
// nothing else, which also rules out kWhiteSpace.
TEST_P(FlagTest, HasExactlyTheseFlags) {
  EXPECT_EQ(properties(GetParam().cp), GetParam().flags) << GetParam().what;
}

// Unassigned code points and surrogates must give 0. So must values past 0x10FFFF, which means the
// lookup has to cope with any 32-bit input and not only with valid code points.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagTest,
    testing::Values(
        FlagCase{'A', kAlphabetic | kUppercase | kCased, "ASCII capital"},
        FlagCase{'_', kConnectorPunctuation, "underscore"},
        FlagCase{'\'', kCaseIgnorable, "apostrophe"},
        FlagCase{'7', kDecimalNumber, "ASCII digit"},
        FlagCase{0x01C5, kAlphabetic | kCased, "titlecase: cased, neither upper nor lower"},
        FlagCase{0x02B0, kAlphabetic | kLowercase | kCased | kCaseIgnorable, "modifier letter"},
        FlagCase{0x0301, kNonspacingMark | kCaseIgnorable, "combining acute"},
        FlagCase{0x0345, kAlphabetic | kLowercase | kCased | kCaseIgnorable | kNonspacingMark,
                 "ypogegrammeni"},
        FlagCase{0x0903, kAlphabetic | kSpacingMark, "spacing mark"},
        FlagCase{0x20DD, kEnclosingMark | kCaseIgnorable, "enclosing circle"},
        FlagCase{0x00B2, kOtherNumber, "superscript two"},
        FlagCase{0x2160, kAlphabetic | kUppercase | kCased | kLetterNumber, "roman numeral"},
        FlagCase{0x0663, kDecimalNumber, "Arabic-Indic digit"},
        FlagCase{0x200C, kJoinControl | kCaseIgnorable, "zero-width non-joiner"},
        FlagCase{0x200B, kCaseIgnorable, "zero-width space: not white space"},
        FlagCase{0xFEFF, kCaseIgnorable, "byte-order mark"},
        FlagCase{0x4E00, kAlphabetic, "first of a CJK range"},
        FlagCase{0x9FFF, kAlphabetic, "last of a CJK range"},
        FlagCase{0x31350, kAlphabetic, "range added in this Unicode version"},
        FlagCase{0x1E030, kAlphabetic | kLowercase | kCased | kCaseIgnorable,
                 "letter added in this Unicode version"},
        FlagCase{0x10400, kAlphabetic | kUppercase | kCased, "astral capital"},
        FlagCase{0x0378, 0, "unassigned"},
        FlagCase{0xD800, 0, "surrogate"},
        FlagCase{0xE0100, kNonspacingMark | kCaseIgnorable, "variation selector"},
        FlagCase{0x10FFFF, 0, "last code point"},
        FlagCase{0x110000, 0, "beyond Unicode"},
        FlagCase{0xFFFFFFFF, 0, "far beyond Unicode"}));

// The accepted characters include letters, a combining mark, a decimal digit, a connector, a
// joiner and a letter number, so that different parts of the word class are each exercised.
TEST(WordChar, UnicodeWordClass) {
  for (char32_t cp : {U'é', U'ß', U'\u0301', U'\u0663', U'\u203F', U'\u200D', U'\u2160'}) {
    EXPECT_TRUE(is_word_char(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Near misses: superscript two is a number, but of the kOtherNumber kind, and U+200B is
  // invisible like the accepted U+200D but is no join control.
  for (char32_t cp : {U'-', U'\'', U'\u00B2', U'\u00A0', U'\u200B', U'\u3002'}) {
    EXPECT_FALSE(is_word_char(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace tarvo::unicode
