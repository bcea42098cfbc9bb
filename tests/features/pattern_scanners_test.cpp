/*
 * Checks five scanners that count or measure patterns in raw text: tags, base64 runs, entities,
 * links and repeated punctuation. Each has its own table of short texts with hand-worked results,
 * one per edge of its pattern. The base64 and link scanners are also compared on random long texts
 * with slow matchers written here, which share no code with the scanners except that the link
 * matcher uses the UTF-8 decoder and the white space test. Those long texts exercise block
 * handling that the short tables mostly cannot reach.
 */
#include "features/pattern_scanners.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {
namespace {

using namespace std::string_literals;

struct ScanCase {
  const char* why;
  // Holds a std::string because some cases contain NUL: the s suffix on their literals keeps the
  // bytes after it, which a conversion from const char* would drop.
  std::string text;
  std::size_t expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the reason for the case and not raw bytes. It has to stay in the namespace of ScanCase.
std::ostream& operator<<(std::ostream& out, const ScanCase& c) { return out << c.why; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A TEST_P runs on every value instantiated for its fixture, so each scanner needs a fixture of
// its own to keep the tables apart.
class HtmlTags : public testing::TestWithParam<ScanCase> {};
TEST_P(HtmlTags, Count) { EXPECT_EQ(count_html_tags(GetParam().text), GetParam().expected); }
// A tag needs at least one character between the brackets, and that character may be '<'. In
// "<><b>" the first '<' fails and the second matches, giving 1; in "<<>" the second '<' is the
// content, also giving 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlTags,
    testing::Values(ScanCase{"simple tag", "<b>", 1}, ScanCase{"inner '<' is consumed", "<a<b>", 1},
                    ScanCase{"empty brackets", "<>", 0},
                    ScanCase{"empty brackets then a tag", "<><b>", 1},
                    ScanCase{"'<>' then '>'", "<>>", 0}, ScanCase{"'<' as content", "<<>", 1},
                    ScanCase{"tag spans lines", "<a\nhref=x>", 1},
                    ScanCase{"two tags", "<b>x</b>", 2}, ScanCase{"unclosed", "<a <b", 0},
                    ScanCase{"'>' before '<'", "a>b<c>", 1},
                    ScanCase{"NUL inside a tag", "<\0>"s, 1},
                    ScanCase{"non-ASCII inside a tag", "<\xC3\xA9>", 1}));

class Base64 : public testing::TestWithParam<ScanCase> {};
TEST_P(Base64, MatchedBytes) {
  EXPECT_EQ(base64_match_bytes(GetParam().text), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64,
    testing::Values(
        ScanCase{"19 class characters are too few", repeat('A', 19), 0},
        ScanCase{"20 characters and two '='", repeat('A', 20) + "==", 22},
        ScanCase{"third '=' is left out", repeat('A', 20) + "===", 22},
        ScanCase{"all of the class",
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 64},
        ScanCase{"a run broken below 20", repeat('A', 19) + "-" + repeat('B', 21), 21},
        ScanCase{"'=' ends a match; next run matches again",
                 repeat('A', 20) + "=" + repeat('B', 20), 41},
        ScanCase{"leading '=' is not part of a match", "==" + repeat('A', 20), 20},
        ScanCase{"run of exactly 20 after a separator", repeat('A', 19) + "-" + repeat('B', 20),
                 20},
        ScanCase{"run after ordinary words", "see the attached file: " + repeat('Q', 24) + "=",
                 25},
        ScanCase{"two long runs, the second at the very end",
                 repeat('A', 30) + " " + repeat('B', 20), 50},
        ScanCase{"non-ASCII letters are outside the class",
                 repeat('a', 10) + "\xC3\xA9" + repeat('a', 10), 0},
        ScanCase{"NUL breaks a run", repeat('a', 10) + "\0"s + repeat('a', 10), 0}));

class HtmlEntities : public testing::TestWithParam<ScanCase> {};
TEST_P(HtmlEntities, Count) {
  EXPECT_EQ(count_html_entities(GetParam().text), GetParam().expected);
}
// A failed start must give up only its own '&': in "&&amp;" the second one still opens an entity.
// Digits are judged as decoded characters, which is why two-byte digits count.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlEntities,
    testing::Values(ScanCase{"named and numeric", "&amp;&#169;", 2},
                    ScanCase{"numeric without digits", "&#;", 0},
                    ScanCase{"named without ';'", "&amp", 0},
                    ScanCase{"'&' before an entity", "&&amp;", 1},
                    ScanCase{"space inside the name", "&am p;", 0},
                    ScanCase{"letter among digits", "&#12a;", 0},
                    ScanCase{"digit among letters", "&a1;", 0},
                    ScanCase{"hex form is not matched", "&#x41;", 0},
                    ScanCase{"Arabic-Indic digits are Nd", "&#\xD9\xA1\xD9\xA2;", 1},
                    ScanCase{"superscript two is not Nd", "&#\xC2\xB2;", 0},
                    ScanCase{"failed entity then a good one", "&a &b;", 1}));

class Urls : public testing::TestWithParam<ScanCase> {};
TEST_P(Urls, Count) { EXPECT_EQ(count_urls(GetParam().text), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Urls,
    testing::Values(
        ScanCase{"http", "http://a", 1}, ScanCase{"https", "see https://a b", 1},
        ScanCase{"www host inside an http link", "http://www.x.com/www.y", 1},
        ScanCase{"failed http start, www later", "http:// www.x", 1},
        ScanCase{"www straight after http", "httpwww.a", 1},
        ScanCase{"repeated first letter", "hhttp://a wwww.b", 2},
        ScanCase{"case-sensitive", "HTTP://a WWW.b", 0},
        ScanCase{"nothing after the prefix", "www.", 0},
        ScanCase{"white space after the prefix", "www. a", 0},
        ScanCase{"ideographic space after the prefix", "http://\u3000x", 0},
        ScanCase{"no-break space ends a link", "http://a\u00A0www.b", 2},
        ScanCase{"zero-width space does not", "http://a\u200Bwww.b", 1},
        ScanCase{"next line ends a link", "http://a\u0085www.b", 2},
        ScanCase{"a link runs across '<'", "<a href=http://x>www.y</a>", 1},
        ScanCase{"incomplete scheme", "https:/a http:/b", 0},
        ScanCase{"doubled s", "httpss://a", 0},
        ScanCase{"NUL is not white space", "http://a\0www.b"s, 1},
        ScanCase{"two links", "http://a http://b", 2}));

class RepeatedPunctuation : public testing::TestWithParam<ScanCase> {};
TEST_P(RepeatedPunctuation, Count) {
  EXPECT_EQ(count_repeated_punctuation(GetParam().text), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, RepeatedPunctuation,
                         testing::Values(ScanCase{"one mixed run", "!!!??", 1},
                                         ScanCase{"alternating", "!?!", 1},
                                         ScanCase{"separated", "! !", 0},
                                         ScanCase{"two runs", "!!a??", 2},
                                         ScanCase{"single", "?", 0}));

// The two patterns written as a backtracking matcher would try them, one
// start position after another.
bool base64_class(char c) {
  // Bytes of non-ASCII characters lie outside these ranges whether char is signed or not, so they
  // break a run, as NUL does.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Sums the lengths of matches that do not overlap, padding included: 20 letters, '=' and 20 more
// letters give 21 + 20 = 41.
std::size_t plain_base64_match_bytes(const std::string& t) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    while (j < t.size() && base64_class(t[j])) ++j;
    if (j - i < 20) {
      // Moving one byte is enough: a later start in the same short run only finds a shorter one,
      // so nothing is added until the run ends.
      ++i;
      continue;
    }
    // Padding stops at two, so 20 letters and "===" give 22; the third '=' then fails as a start
    // of its own.
    for (int pad = 0; pad < 2 && j < t.size() && t[j] == '='; ++pad) ++j;
    total += j - i;
    i = j;
  }
  return total;
}

// Needs i < t.size(), since a character is decoded there. The decoder advances the pointer it is
// given, here a local one, so the caller's index stays put.
bool white_space_at(const std::string& t, std::size_t i) {
  const char* p = t.data() + i;
  return unicode::is_white_space(utf8::decode(p, t.data() + t.size()));
}

std::size_t plain_count_urls(const std::string& t) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t prefix = 0;
    // No two of these prefixes can match at the same position, so their order does not affect the
    // result.
    for (const char* start : {"https://", "http://", "www."}) {
      // compare shortens its range at the end of the text, so a cut-off prefix is simply unequal
      // and nothing is read past the end.
      if (t.compare(i, std::string(start).size(), start) == 0) {
        prefix = std::string(start).size();
        break;
      }
    }
    // A link needs one character after its prefix that is not white space. The size test must come
    // first, because white_space_at needs a byte to decode.
    if (prefix == 0 || i + prefix >= t.size() || white_space_at(t, i + prefix)) {
      ++i;
      continue;
    }
    std::size_t j = i + prefix;
    while (j < t.size() && !white_space_at(t, j)) {
      const char* p = t.data() + j;
      // Steps over a whole character, so that the next white space test starts on a character
      // boundary and not on a continuation byte.
      utf8::decode(p, t.data() + t.size());
      j = static_cast<std::size_t>(p - t.data());
    }
    ++count;
    i = j;
  }
  return count;
}

// Long texts, so that whole 64-byte blocks are classified at once: runs and
// prefixes across block boundaries, runs filling blocks, the short tail.
TEST(PatternScanners, LongTextsAgreeWithThePlainMatchers) {
  // Runs of 19 and 20 sit on either side of the base64 minimum, and joining 19 with "A" just
  // reaches it; 70 exceeds a block. "http", "ww", "h" and "w" make false starts before real
  // prefixes. Each piece is valid UTF-8, so the joined texts are too.
  const std::vector<std::string> pieces = {
      "A", "Zz09+/", std::string(19, 'Q'), std::string(20, 'R'), std::string(70, 'S'), "=", "==",
      " ", "-", "\n", "\xC3\xA9", "\xC2\xA0", "\xE3\x80\x80", std::string(1, '\0'), "http://",
      "https://", "www.", "http", "ww", "h", "w", "x.com/a"};
  // The seed is fixed and mt19937's sequence is set by the standard, so the text number in a
  // failure message identifies the same text on the next run.
  std::mt19937 random(17);
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    // Draws 0 to 59 pieces, so the empty text is covered as well.
    for (std::size_t n = random() % 60; n > 0; --n) text += pieces[random() % pieces.size()];
    ASSERT_EQ(base64_match_bytes(text), plain_base64_match_bytes(text)) << "text " << t;
    ASSERT_EQ(count_urls(text), plain_count_urls(text)) << "text " << t;
  }
}

}  // namespace
}  // namespace tarvo
