/*
 * Checks the arithmetic that scales a row of features and the separate test for arrays too short
 * for it. The standard rule gives (x - mean) / scale and the minmax rule (x - min) * scale; an
 * unknown type, or a rule with one of its arrays absent, copies the input unchanged. The limit
 * check follows the same choice of rule, so it complains only about arrays that the scaling would
 * really read.
 */
#include "ensemble/feature_scaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarvo {
namespace {

// Passing {} for an array makes the optional empty, meaning the array is absent; that is different
// from an array that is present with too few entries.
FeatureScaler scaler(std::string type, std::optional<DoubleArray> mean,
                     std::optional<DoubleArray> scale, std::optional<DoubleArray> min) {
  return FeatureScaler{std::move(type), std::move(mean), std::move(scale), std::move(min)};
}

struct ScalingCase {
  const char* why;
  FeatureScaler scaler;
  std::vector<double> expected;  // for x = {1, 2, 3}
};

class ScaleFeatures : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(ScaleFeatures, AppliesTheRuleOfTheScaler) {
  const double x[3] = {1.0, 2.0, 3.0};
  double y[3];
  scale_features(GetParam().scaler, x, y, 3);
  // Exact comparison works because the inputs and scales are chosen so that each result is exactly
  // representable.
  EXPECT_EQ(std::vector<double>(y, y + 3), GetParam().expected) << GetParam().why;
}

const DoubleArray kA = {1.0, 1.0, 1.0};
const DoubleArray kB = {2.0, 4.0, 0.5};

// With x = {1, 2, 3}, ones in kA and {2, 4, 0.5} in kB, standard gives 0/2, 1/4 and 2/0.5, while
// minmax multiplies and gives 0*2, 1*4 and 2*0.5. The extra 7 in the longer mean is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleFeatures,
    ::testing::Values(
        ScalingCase{"standard", scaler("standard", kA, kB, {}), {0.0, 0.25, 4.0}},
        ScalingCase{"minmax", scaler("minmax", {}, kB, kA), {0.0, 4.0, 1.0}},
        ScalingCase{"longer arrays", scaler("standard", DoubleArray{1, 1, 1, 7}, kB, {}),
                    {0.0, 0.25, 4.0}},
        ScalingCase{"none", scaler("none", kA, kB, kA), {1.0, 2.0, 3.0}},
        ScalingCase{"type is case-sensitive", scaler("Standard", kA, kB, {}), {1.0, 2.0, 3.0}},
        ScalingCase{"standard without mean", scaler("standard", {}, kB, kA), {1.0, 2.0, 3.0}},
        ScalingCase{"standard without scale", scaler("standard", kA, {}, kA), {1.0, 2.0, 3.0}},
        ScalingCase{"minmax without min", scaler("minmax", kA, kB, {}), {1.0, 2.0, 3.0}},
        ScalingCase{"minmax without scale", scaler("minmax", kA, {}, kA), {1.0, 2.0, 3.0}}));

// Division follows IEEE rules: 1/0 is infinity and 0/0 is NaN. The second needs isnan, since NaN
// compares unequal even to itself.
TEST(ScaleFeatures, ZeroScaleIsNotGuarded) {
  const double x[2] = {1.0, 0.0};
  double y[2];
  scale_features(scaler("standard", DoubleArray{0.0, 0.0}, DoubleArray{0.0, 0.0}, {}), x, y, 2);
  EXPECT_EQ(y[0], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(y[1]));
}

struct LimitCase {
  FeatureScaler scaler;
  const char* expected;  // "" for no fault
};

class ScalerLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ScalerLimit, NamesTheShortArrayTheRuleReads) {
  auto fault = scaler_limit_fault(GetParam().scaler, 3);
  // An absent fault becomes the empty string, so one comparison covers both outcomes.
  EXPECT_EQ(fault.value_or(""), GetParam().expected);
}

const DoubleArray kShort = {1.0, 2.0};

// The required length is 3 and kShort has 2 entries. In the last case the mean is absent, so the
// standard rule does not run and its short scale is no fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalerLimit,
    ::testing::Values(
        LimitCase{scaler("standard", kA, kB, {}), ""},
        LimitCase{scaler("standard", kShort, kB, {}),
                  "scaler_mean has 2 entries, the features need 3"},
        LimitCase{scaler("standard", kA, kShort, {}),
                  "scaler_scale has 2 entries, the features need 3"},
        LimitCase{scaler("minmax", {}, kB, kShort),
                  "scaler_min has 2 entries, the features need 3"},
        LimitCase{scaler("minmax", kShort, kShort, kA),
                  "scaler_scale has 2 entries, the features need 3"},
        // Arrays the rule does not read may be short.
        LimitCase{scaler("minmax", kShort, kB, kA), ""},
        LimitCase{scaler("standard", kA, kB, kShort), ""},
        LimitCase{scaler("none", kShort, kShort, kShort), ""},
        LimitCase{scaler("standard", {}, kShort, {}), ""}));

}  // namespace
}  // namespace tarvo
