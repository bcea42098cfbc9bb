/*
 * Checks decode and append on UTF-8 text. A helper decodes a whole view into code points, and
 * table cases compare its result with hand-written lists, in which a malformed or truncated
 * sequence costs one U+FFFD per byte. Two more tests cut a sequence short inside a larger buffer
 * and send boundary code points through append and back.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::utf8 {
namespace {

using namespace std::string_view_literals;

std::vector<char32_t> decode_all(std::string_view bytes) {
  std::vector<char32_t> out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    // decode moves p itself, so the old position is kept to show that the call took at least one
    // byte; without that progress the loop would not end.
    const char* before = p;
    out.push_back(decode(p, end));
    EXPECT_GT(p, before);
    EXPECT_LE(p, end);
  }
  return out;
}

constexpr char32_t R = kReplacement;

// The sv suffix on the literals gives bytes its full length, so the NUL in "A\0b" does not cut the
// case short.
struct DecodeCase {
  std::string_view bytes;
  std::vector<char32_t> expected;
  const char* why;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesEveryByteOnce) {
  EXPECT_EQ(decode_all(GetParam().bytes), GetParam().expected) << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(
        DecodeCase{"A\0b"sv, {'A', 0, 'b'}, "NUL is a character, not an end"},
        DecodeCase{"\xC3\xA9"sv, {0xE9}, "two bytes"},
        DecodeCase{"\xE0\xA0\x80\xEF\xBF\xBF"sv, {0x800, 0xFFFF}, "three-byte bounds"},
        DecodeCase{"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv, {0x10000, 0x10FFFF}, "four-byte bounds"},
        DecodeCase{"\xEF\xBF\xBD"sv, {0xFFFD}, "a real U+FFFD"},
        DecodeCase{"\xC3"sv, {R}, "lead byte at the end"},
        DecodeCase{"\xE2\x82"sv, {R, R}, "truncated three-byte sequence: one U+FFFD per byte"},
        DecodeCase{"\xF0\x9F\x98"sv, {R, R, R}, "truncated four-byte sequence"},
        DecodeCase{"\xE2\x82x"sv, {R, R, 'x'}, "truncated sequence before ASCII"},
        DecodeCase{"\x80\xBF"sv, {R, R}, "lone continuation bytes"},
        DecodeCase{"\xC0\x80"sv, {R, R}, "overlong NUL"},
        DecodeCase{"\xC1\xBF"sv, {R, R}, "overlong two-byte"},
        DecodeCase{"\xE0\x9F\xBF"sv, {R, R, R}, "overlong three-byte"},
        DecodeCase{"\xF0\x8F\xBF\xBF"sv, {R, R, R, R}, "overlong four-byte"},
        DecodeCase{"\xED\xA0\x80"sv, {R, R, R}, "high surrogate"},
        DecodeCase{"\xED\xBF\xBF"sv, {R, R, R}, "low surrogate"},
        DecodeCase{"\xED\x9F\xBF"sv, {0xD7FF}, "last code point before the surrogates"},
        DecodeCase{"\xF4\x90\x80\x80"sv, {R, R, R, R}, "U+110000 is beyond Unicode"},
        DecodeCase{"\xF5\x80\x80\x80"sv, {R, R, R, R}, "F5 never leads"},
        DecodeCase{"\xFF\xFE"sv, {R, R}, "FF and FE never occur"},
        DecodeCase{"\xC3\xC3\xA9"sv, {R, 0xE9}, "a lead byte where a continuation belongs"}));

TEST(Decode, StopsAtTheEndOfTheView) {
  // The sequence continues in memory, but not in the view.
  const std::string buffer = "\xF0\x90\x80\x80";
  // n stops one short of the full sequence: n = 3 offers F0 90 80 and expects three replacements,
  // while reading the fourth byte would give U+10000.
  for (std::size_t n = 1; n < buffer.size(); ++n) {
    EXPECT_EQ(decode_all(std::string_view(buffer.data(), n)), std::vector<char32_t>(n, R)) << n;
  }
}

TEST(Append, RoundTripsThroughDecode) {
  // The first and last code points of each encoded length, plus the two neighbours of the
  // surrogate range D800 to DFFF, which has no valid encoding.
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u,
                      0x10FFFFu}) {
    std::string out;
    append(out, cp);
    EXPECT_EQ(decode_all(out), std::vector<char32_t>{cp}) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace tarvo::utf8
