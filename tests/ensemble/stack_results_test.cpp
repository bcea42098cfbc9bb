// The label rules of the prediction methods and the trace line formats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ensemble/prediction_labels.h"
#include "ensemble/stack_trace.h"

namespace tarvo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pair holds clean first and spam second. One pair is given to three label rules, because they
// disagree for some inputs.
struct LabelCase {
  ProbabilityPair pair;
  std::string_view chosen;   // predict_batch
  double chosen_probability;
  std::string_view final_label;  // predict_with_base_models, final
  std::string_view base_label;   // predict_with_base_models, base model
};

class LabelRules : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelRules, StrictComparisonsTiesAndNaNAreClean) {
  const LabelCase& c = GetParam();
  const LabelledProbability chosen = chosen_label(c.pair);
  EXPECT_EQ(chosen.label, c.chosen);
  // NaN is not equal to itself, so an expected NaN needs its own branch; EXPECT_EQ would fail on a
  // correct result.
  if (std::isnan(c.chosen_probability)) {
    EXPECT_TRUE(std::isnan(chosen.probability));
  } else {
    EXPECT_EQ(chosen.probability, c.chosen_probability);
  }
  EXPECT_EQ(final_prediction(c.pair).label, c.final_label);
  EXPECT_EQ(base_prediction(c.pair).label, c.base_label);
}

// For {0.3, 0.45} the comparing rules see 0.45 > 0.3 and say spam, while the base rule sees 0.45 >
// 0.5 fail and says clean. For {NaN, 0.9} the comparison with NaN is false, so the label is clean
// and the reported probability is the clean one, NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelRules,
    ::testing::Values(
        LabelCase{{0.2, 0.8}, "spam", 0.8, "spam", "spam"},
        LabelCase{{0.8, 0.2}, "clean", 0.8, "clean", "clean"},
        LabelCase{{0.5, 0.5}, "clean", 0.5, "clean", "clean"},         // tie
        LabelCase{{kNaN, kNaN}, "clean", kNaN, "clean", "clean"},      // NaN
        LabelCase{{kNaN, 0.9}, "clean", kNaN, "clean", "spam"},        // base looks at 0.9 only
        // Several-class pairs need not sum to 1: the base threshold stays 0.5
        // while the final label compares the two values.
        LabelCase{{0.3, 0.45}, "spam", 0.45, "spam", "clean"},
        LabelCase{{0.1, 0.5000000001}, "spam", 0.5000000001, "spam", "spam"}));

// The value 1/3 is rounded to six places, and NaN is spelled with capitals, unlike the "nan" that
// printf gives for %f.
TEST(TraceLines, ModelLineHasSixDecimals) {
  EXPECT_EQ(model_trace_line(3, {0.25, 0.75}),
            "DEBUG: Model 3 predictions: clean=0.250000, spam=0.750000");
  EXPECT_EQ(model_trace_line(1, {kNaN, 1.0 / 3.0}),
            "DEBUG: Model 1 predictions: clean=NaN, spam=0.333333");
}

TEST(TraceLines, ListsUseShortestFormsAndCutToTheirLength) {
  // With 17 values the array is one longer than the longest cut, so the limit of 16 is visible:
  // the final 15 must not be printed. Whole numbers keep a ".0", and exponents have no padding or
  // plus sign, as in 1e-5 and 1e16.
  const double values[17] = {1.0, 0.25, 1e-5, 1e16, 0.1, 0.0, -3.5, 12345.678, 7, 8,
                             9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(trace_value_list(values, 4), "[1.0, 0.25, 1e-5, 1e16]");
  EXPECT_EQ(trace_value_list(values, 0), "[]");
  EXPECT_EQ(custom_features_trace_line(values, 17),
            "DEBUG: Custom features (first 10): "
            "[1.0, 0.25, 1e-5, 1e16, 0.1, 0.0, -3.5, 12345.678, 7.0, 8.0]");
  // The heading says "first 10" even when fewer values exist; the list itself stops at the given
  // length.
  EXPECT_EQ(custom_features_trace_line(values, 2),
            "DEBUG: Custom features (first 10): [1.0, 0.25]");
  EXPECT_EQ(meta_features_trace_line(values, 17),
            "DEBUG: Full meta-features (first 16): [1.0, 0.25, 1e-5, 1e16, 0.1, 0.0, -3.5, "
            "12345.678, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0]");
}

}  // namespace
}  // namespace tarvo
