#include "util/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  double value;
  const char* text;
};

class Fixed6 : public ::testing::TestWithParam<Case> {};
TEST_P(Fixed6, Formats) { EXPECT_EQ(format_fixed6(GetParam().value), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Values, Fixed6,
                         ::testing::Values(Case{0.5, "0.500000"}, Case{-0.0, "-0.000000"},
                                           Case{0.0, "0.000000"}, Case{1.0 / 3, "0.333333"},
                                           Case{2.0000005, "2.000001"}, Case{-1e-9, "-0.000000"},
                                           Case{kNaN, "NaN"}, Case{kInf, "inf"}, Case{-kInf, "-inf"},
                                           Case{1e20, "100000000000000000000.000000"}));

class ShortestPlain : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestPlain, Formats) { EXPECT_EQ(format_shortest_plain(GetParam().value), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Values, ShortestPlain,
                         ::testing::Values(Case{0.5, "0.5"}, Case{1.0, "1"}, Case{0.1, "0.1"},
                                           Case{1e-7, "0.0000001"},
                                           Case{1e20, "100000000000000000000"},
                                           Case{-2.5, "-2.5"}, Case{0.30000000000000004, "0.30000000000000004"},
                                           Case{kNaN, "NaN"}, Case{-kInf, "-inf"}));

class ShortestWithPoint : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestWithPoint, Formats) {
  EXPECT_EQ(format_shortest_with_point(GetParam().value), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Values, ShortestWithPoint,
                         ::testing::Values(Case{1.0, "1.0"}, Case{5.0, "5.0"}, Case{-0.0, "-0.0"},
                                           Case{0.25, "0.25"}, Case{5e20, "500000000000000000000.0"},
                                           Case{kNaN, "NaN"}, Case{kInf, "inf"}));

class ShortestDebug : public ::testing::TestWithParam<Case> {};
TEST_P(ShortestDebug, Formats) { EXPECT_EQ(format_shortest_debug(GetParam().value), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Values, ShortestDebug,
                         ::testing::Values(Case{1.0, "1.0"}, Case{0.25, "0.25"}, Case{0.0, "0.0"},
                                           Case{-0.0, "-0.0"}, Case{1e-5, "1e-5"},
                                           Case{1.5e-7, "1.5e-7"}, Case{1e-4, "0.0001"},
                                           Case{9.999e15, "9999000000000000.0"}, Case{1e16, "1e16"},
                                           Case{-2.5e20, "-2.5e20"}, Case{0.012195121951219513, "0.012195121951219513"},
                                           Case{kNaN, "NaN"}, Case{-kInf, "-inf"}));

}  // namespace
}  // namespace tarvo
