/*
 * Compares four double-to-text formatters with exact expected strings, one parameterized suite for
 * each. Fixed6 rounds to six decimals, while the other three print the shortest digits that
 * identify the double and differ in when they add a point or an exponent. Comparing text rather
 * than numbers lets the cases tell -0.0 from 0.0, which compare equal as doubles.
 */
#include "util/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The texts of the extremes, built rather than typed out.
const std::string kMaxDigits = "17976931348623157" + std::string(292, '0');
// The smallest subnormal is 2^-1074, about 4.94e-324. A single digit is enough to identify it, so
// the shortest text is a 5 in the 324th decimal place, after 323 zeros.
const std::string kTinyDigits = "0." + std::string(323, '0') + "5";

struct Case {
  double value;
  std::string text;
};

class Fixed6 : public ::testing::TestWithParam<Case> {};
TEST_P(Fixed6, Formats) { EXPECT_EQ(format_fixed6(GetParam().value), GetParam().text); }
// The sign survives rounding: -1e-9 has no digit left within six decimals, yet still prints as
// "-0.000000". Large values are written out in full, and NaN and the infinities get words without
// decimals.
INSTANTIATE_TEST_SUITE_P(Values, Fixed6,
                         ::testing::Values(Case{0.5, "0.500000"}, Case{-0.0, "-0.000000"},
                                           Case{0.0, "0.000000"}, Case{1.0 / 3, "0.333333"},
                                           Case{2.0000005, "2.000001"}, Case{-1e-9, "-0.000000"},
                                           Case{kNaN, "NaN"}, Case{kInf, "inf"}, Case{-kInf, "-inf"},
                                           Case{1e20, "100000000000000000000.000000"}));

class ShortestPlain : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestPlain, Formats) { EXPECT_EQ(format_shortest_plain(GetParam().value), GetParam().text); }
// No exponent is used at either end of the range, and whole numbers get no point. The literal
// 9007199254740993.0 is 2^53 + 1, which no double can hold; it is already 9007199254740992 before
// the formatter sees it. The smallest normal double, 2.2250738585072014e-308, needs 307 zeros
// after the point before its first digit.
INSTANTIATE_TEST_SUITE_P(Values, ShortestPlain,
                         ::testing::Values(Case{0.5, "0.5"}, Case{1.0, "1"}, Case{0.1, "0.1"},
                                           Case{1e-7, "0.0000001"},
                                           Case{1e20, "100000000000000000000"},
                                           Case{-2.5, "-2.5"}, Case{0.30000000000000004, "0.30000000000000004"},
                                           // Large: the shortest digits padded with zeros,
                                           // not the exact value 12345678901234567168.
                                           Case{1.2345678901234567e19, "12345678901234567000"},
                                           Case{-1.2345678901234567e19, "-12345678901234567000"},
                                           Case{1e16, "10000000000000000"},
                                           Case{1e23, "100000000000000000000000"},
                                           Case{9007199254740993.0, "9007199254740992"},
                                           Case{kMax, kMaxDigits}, Case{-kMax, "-" + kMaxDigits},
                                           // Tiny, down to the smallest subnormal.
                                           Case{kTiny, kTinyDigits},
                                           Case{2.2250738585072014e-308,
                                                "0." + std::string(307, '0') + "22250738585072014"},
                                           Case{0.0, "0"}, Case{-0.0, "-0"},
                                           Case{kNaN, "NaN"}, Case{-kInf, "-inf"}));

class ShortestWithPoint : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestWithPoint, Formats) {
  EXPECT_EQ(format_shortest_with_point(GetParam().value), GetParam().text);
}
// Same digits as the plain form, but a whole number gains ".0", so 5e20 ends in "0.0". A text that
// already has a fraction is left alone, and NaN and inf get no suffix.
INSTANTIATE_TEST_SUITE_P(Values, ShortestWithPoint,
                         ::testing::Values(Case{1.0, "1.0"}, Case{5.0, "5.0"}, Case{-0.0, "-0.0"},
                                           Case{0.25, "0.25"}, Case{5e20, "500000000000000000000.0"},
                                           Case{1.2345678901234567e19, "12345678901234567000.0"},
                                           Case{kMax, kMaxDigits + ".0"},
                                           Case{kTiny, kTinyDigits}, Case{1e-7, "0.0000001"},
                                           Case{kNaN, "NaN"}, Case{kInf, "inf"}));

class ShortestDebug : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestDebug, Formats) { EXPECT_EQ(format_shortest_debug(GetParam().value), GetParam().text); }
// Magnitudes from 1e-4 up to but not including 1e16 are written plainly, with ".0" on whole
// numbers; nonzero values outside that range take an exponent. Doubles near 1e16 are 2 apart, so
// 9999999999999998 and 1.0000000000000002e16 are its direct neighbours. The exponent has no plus
// sign or padding, and a lone digit before it gets no point: 1e16, not 1.0e+16.
INSTANTIATE_TEST_SUITE_P(Values, ShortestDebug,
                         ::testing::Values(Case{1.0, "1.0"}, Case{0.25, "0.25"}, Case{0.0, "0.0"},
                                           Case{-0.0, "-0.0"}, Case{1e-5, "1e-5"},
                                           Case{1.5e-7, "1.5e-7"}, Case{1e-4, "0.0001"},
                                           Case{9.999e15, "9999000000000000.0"}, Case{1e16, "1e16"},
                                           Case{-2.5e20, "-2.5e20"}, Case{0.012195121951219513, "0.012195121951219513"},
                                           // Either side of the switch to exponent form.
                                           Case{9999999999999998.0, "9999999999999998.0"},
                                           Case{1.0000000000000002e16, "1.0000000000000002e16"},
                                           Case{1e-4, "0.0001"},
                                           Case{9.999999999999999e-5, "9.999999999999999e-5"},
                                           Case{1.2345678901234567e19, "1.2345678901234567e19"},
                                           Case{kMax, "1.7976931348623157e308"},
                                           Case{-kTiny, "-5e-324"},
                                           Case{kNaN, "NaN"}, Case{-kInf, "-inf"}));

}  // namespace
}  // namespace tarvo
