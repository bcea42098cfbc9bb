#include "modelfile/utf8_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

struct Utf8Case {
  std::string bytes;
  std::string expected;  // empty: valid
};

class Utf8FaultTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8FaultTest, DescribesTheFirstFault) {
  const auto fault = find_utf8_fault(GetParam().bytes);
  if (GetParam().expected.empty()) {
    EXPECT_FALSE(fault.has_value());
  } else {
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(describe_utf8_fault(*fault), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8FaultTest,
    ::testing::Values(
        Utf8Case{"", ""}, Utf8Case{"plain ascii text, longer than eight", ""},
        Utf8Case{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
        Utf8Case{std::string("a\0b", 3), ""},
        Utf8Case{"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", ""},  // around the surrogates, U+10FFFF
        // A byte that never starts a character counts as a one-byte sequence.
        Utf8Case{"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        Utf8Case{"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        // A second byte outside the lead's range: overlong, surrogate, too large.
        Utf8Case{"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"x\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
        // The valid prefix of the sequence is its length.
        Utf8Case{"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
        Utf8Case{"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        Utf8Case{"\xf0\x9f(\x80", "invalid utf-8 sequence of 2 bytes from index 0"},
        // Ending inside a sequence is incomplete, but only if it is valid so far.
        Utf8Case{"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
        Utf8Case{"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"\xc3", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Only the first fault counts; the fast ASCII path must not skip it.
        Utf8Case{"12345678\xff\xc3", "invalid utf-8 sequence of 1 bytes from index 8"},
        Utf8Case{"1234567\xc3\xa9\xff", "invalid utf-8 sequence of 1 bytes from index 9"}));

}  // namespace
}  // namespace tarvo
