/*
 * Checks the arithmetic that turns linear scores into a pair of probabilities, and the guard on a
 * sparse matrix's row offsets. The probability tests run tables of scores through the sigmoid and
 * softmax functions and compare both halves of the pair, using reference formulas from the shared
 * harness for ordinary values. Extreme, infinite and NaN scores have their results written out and
 * must match exactly. The last test damages copies of one good matrix and expects the same fault
 * text for each.
 */
#include "models/linear_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linear_test_support.h"

namespace tarvo {
namespace {

using test::expect_value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SigmoidPair, FollowsTheLogisticFunctionAndSaturatesExactly) {
  struct Row {
    const char* why;
    double z;
    ProbabilityPair expected;
    // A tolerance of 0.0 makes expect_value demand equality, while an expected NaN matches any NaN
    // whatever the tolerance.
    double tolerance;
  } rows[] = {
      {"zero is the midpoint", 0.0, {0.5, 0.5}, 0.0},
      {"exp(-800) underflows to 0", 800.0, {0.0, 1.0}, 0.0},
      {"exp(800) overflows to infinity", -800.0, {1.0, 0.0}, 0.0},
      {"+infinity", kInf, {0.0, 1.0}, 0.0},
      {"-infinity", -kInf, {1.0, 0.0}, 0.0},
      {"an ordinary value", 1.25, test::logistic(1.25), 1e-16},
      {"NaN propagates", kNaN, {kNaN, kNaN}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const ProbabilityPair pair = sigmoid_pair(row.z);
    expect_value(pair.first, row.expected.first, row.tolerance);
    expect_value(pair.second, row.expected.second, row.tolerance);
  }
}

// Softmax depends only on differences between scores, so {10010, 10000} must give the same pair as
// {10, 0}, although exp(10010) alone overflows a double. The shift has its own limit: when the
// maximum is infinite, infinity minus itself is NaN and spoils both values.
TEST(SoftmaxPair, ShiftsByTheMaximumAndKeepsTheFirstTwo) {
  struct Row {
    const char* why;
    std::vector<double> scores;
    ProbabilityPair expected;
    double tolerance;
  } rows[] = {
      {"equal scores", {3.0, 3.0}, {0.5, 0.5}, 0.0},
      {"huge negative scores stay finite", {-10000.0, -10010.0},
       test::softmax_first_two({0.0, -10.0}), 1e-16},
      {"huge positive scores stay finite", {10010.0, 10000.0},
       test::softmax_first_two({10.0, 0.0}), 1e-16},
      {"three classes", {0.5, -1.0, 2.0}, test::softmax_first_two({0.5, -1.0, 2.0}), 1e-16},
      {"-infinity is probability 0", {-kInf, 0.0}, {0.0, 1.0}, 0.0},
      {"+infinity minus itself is NaN", {kInf, 0.0}, {kNaN, kNaN}, 0.0},
      {"every score -infinity", {-kInf, -kInf}, {kNaN, kNaN}, 0.0},
      {"a NaN score makes the sum NaN", {0.0, kNaN, 1.0}, {kNaN, kNaN}, 0.0},
      {"every score NaN", {kNaN, kNaN}, {kNaN, kNaN}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const ProbabilityPair pair = softmax_pair(row.scores.data(), row.scores.size());
    expect_value(pair.first, row.expected.first, row.tolerance);
    expect_value(pair.second, row.expected.second, row.tolerance);
  }
}

TEST(SoftmaxPair, ThreeClassPairSumsToOneMinusTheThird) {
  const std::vector<double> s{0.25, -0.5, 1.5};
  const ProbabilityPair pair = softmax_pair(s.data(), s.size());
  EXPECT_NEAR(pair.first + pair.second, 1.0 - test::softmax_at(s, 2), 1e-15);
  EXPECT_LT(pair.first + pair.second, 0.9);
}

// With no number to choose from, whether the list is empty or all NaN, the result is -infinity,
// the neutral start of a maximum.
TEST(NanIgnoringMax, SkipsNaNWhereverItStands) {
  struct Row {
    std::vector<double> scores;
    double expected;
  } rows[] = {
      {{}, -kInf},
      {{kNaN}, -kInf},
      {{kNaN, 2.0, 1.0}, 2.0},
      {{1.0, kNaN, 3.0, kNaN}, 3.0},
      {{-kInf, -5.0}, -5.0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nan_ignoring_max(row.scores.data(), row.scores.size()), row.expected);
  }
}

TEST(CheckRowOffsets, RejectsOffsetsOutsideTheEntries) {
  const LinearFieldNames names{"LinearSVMModel", "coef", "intercept"};
  // Two rows over three columns, with one entry in the first row and none in the second. Sound
  // offsets are therefore 0, 1, 1: one more offset than there are rows.
  CsrMatrix sound = test::rows_matrix(3, {{{0, 1.0}}, {}});
  EXPECT_FALSE(check_row_offsets(names, sound).has_value());

  CsrMatrix past_end = sound;
  // The last offset claims 5 entries where 1 is stored.
  past_end.row_ptr = {0, 1, 5};
  CsrMatrix decreasing = sound;
  // The second row would end at 0, before its start at 1.
  decreasing.row_ptr = {0, 1, 0};
  CsrMatrix short_offsets = sound;
  // Two rows need three offsets. The row count stays 2, so the three broken copies share one
  // message.
  short_offsets.row_ptr = {0};
  for (const CsrMatrix* broken : {&past_end, &decreasing, &short_offsets}) {
    const auto fault = check_row_offsets(names, *broken);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->message,
              "LinearSVMModel: the sparse matrix's row offsets do not fit its 2 rows and 1 "
              "stored entry");
  }
}

}  // namespace
}  // namespace tarvo
