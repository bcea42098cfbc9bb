// The dense, standardised input form of logistic regression; the sparse
// form is driven by linear_weight_rows_test.cpp together with the SVM.
#include "models/logistic/logistic_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linear_test_support.h"

namespace tarvo {
namespace {

using test::exact_pairs;
using test::fault;
using test::logistic;
using test::Outcome;
using test::pairs_near;
using test::rows_matrix;
using test::softmax_first_two;

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::vector<std::string> kTwo{"clean", "spam"};
const std::vector<std::string> kThree{"clean", "spam", "other"};

// Holds a complete model, unlike a plain weight table, because the presence and length of the two
// scaler vectors are what the cases vary.
struct Case {
  const char* why;
  LogisticRegressionModel model;
  CsrMatrix matrix;
  Outcome expected;
};

// Also scores each case row by row, so the single-row path has to standardise exactly as the
// matrix path does, to the bit.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::expect_outcome(predict_proba(c.model, c.matrix), c.expected);
    test::expect_rows_agree(c.model, c.matrix);
  }
}

// The parameters put classes last so that it can default to two names, while the model's own order
// has classes before mean and scale. The initialiser below follows the model's order, so a new
// field must be placed with care.
LogisticRegressionModel scaled(DoubleRows coef, DoubleArray intercept,
                               std::optional<DoubleArray> mean, std::optional<DoubleArray> scale,
                               std::vector<std::string> classes = kTwo) {
  return {std::move(coef), std::move(intercept), std::move(classes), std::move(mean),
          std::move(scale)};
}

TEST(LogisticRegressionDense, StandardisesEveryCoveredColumn) {
  run_cases({
      {"an all-zero row is still standardised", scaled({{2.0, 4.0}}, {3.0}, {{1.0, 2.0}}, {{2.0, 4.0}}),
       rows_matrix(2, {{}}), exact_pairs({{0.5, 0.5}})},
      {"scalers shorter than C cover only the leading columns",
       scaled({{1.0, 1.0, 1.0}}, {0.0}, {{1.0}}, {{2.0}}),
       rows_matrix(3, {{{1, 3.0}, {2, 5.0}}}),
       pairs_near({logistic(-0.5 + 3.0 + 5.0)})},
      {"scalers longer than C are used only up to C, weights past C never",
       scaled({{2.0, NAN}}, {0.0}, {{1.0, 0.0}}, {{2.0, 0.0}}),
       rows_matrix(1, {{{0, 3.0}}}),
       pairs_near({logistic(2.0)})},
      {"the shorter of the two scaler vectors decides the coverage",
       scaled({{1.0, 1.0}}, {0.0}, {{1.0, 1.0}}, {{2.0}}),
       rows_matrix(2, {{{0, 3.0}, {1, 3.0}}}),
       pairs_near({logistic(1.0 + 3.0)})},
      {"a weight row shorter than C skips the trailing columns",
       scaled({{1.0}}, {0.0}, {{0.0, 0.0}}, {{1.0, 1.0}}),
       rows_matrix(2, {{{0, 2.0}, {1, 9.0}}}),
       pairs_near({logistic(2.0)})},
      {"three classes, standardised",
       scaled({{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}, {0.0, 0.0, 0.0}, {{1.0, 1.0}}, {{2.0, 2.0}},
              kThree),
       rows_matrix(2, {{{0, 3.0}}}),
       pairs_near({softmax_first_two({1.0, -0.5, 0.5})})},
      {"two rows and a matrix without columns score the intercepts",
       scaled({}, {0.0, std::log(3.0)}, {{1.0}}, {{1.0}}),
       rows_matrix(0, {{}}),
       pairs_near({{0.25, 0.75}})},
      {"each matrix row starts from the standardised zeros again",
       scaled({{1.0, 1.0}}, {1.0}, {{1.0, 1.0}}, {{2.0, 2.0}}),
       rows_matrix(2, {{{0, 3.0}, {1, 3.0}}, {}, {{1, -1.0}}}),
       pairs_near({logistic(3.0), {0.5, 0.5}, logistic(-0.5)})},
  });
}

// A zero scale is divided by as it stands, not replaced by 1. So 1/0 gives +infinity, (0 - 1)/0
// gives -infinity and 0/0 gives NaN; an infinite score saturates the pair, and a NaN score makes
// both values NaN.
TEST(LogisticRegressionDense, ZeroScaleFollowsIeeeDivision) {
  run_cases({
      {"positive over zero is +infinity", scaled({{1.0}}, {0.0}, {{0.0}}, {{0.0}}),
       rows_matrix(1, {{{0, 1.0}}}), exact_pairs({{0.0, 1.0}})},
      {"+infinity against a negative weight", scaled({{-1.0}}, {0.0}, {{0.0}}, {{0.0}}),
       rows_matrix(1, {{{0, 1.0}}}), exact_pairs({{1.0, 0.0}})},
      {"a standardised zero over zero is -infinity", scaled({{1.0}}, {0.0}, {{1.0}}, {{0.0}}),
       rows_matrix(1, {{}}), exact_pairs({{1.0, 0.0}})},
      {"zero over zero is NaN", scaled({{1.0}}, {0.0}, {{0.0}}, {{0.0}}), rows_matrix(1, {{}}),
       exact_pairs({{NAN, NAN}})},
      {"infinity times a zero weight is NaN", scaled({{0.0}}, {0.0}, {{0.0}}, {{0.0}}),
       rows_matrix(1, {{{0, 1.0}}}), exact_pairs({{NAN, NAN}})},
  });
}

// The mean alone decides the form: with it, every column of the row takes part, zeros included;
// without it, only stored entries do. Standardising needs both vectors, so a mean of 100 changes
// nothing and the score is 0.5 + 1.0 + 6.0 = 7.5. The infinite weight shows the difference: the
// dense form computes infinity * 0 = NaN, while the sparse form has no entry to multiply.
TEST(LogisticRegressionDense, OneScalerVectorAlone) {
  run_cases({
      {"mean without scale: the dense row unstandardised, like the sparse form",
       scaled({{1.0, 2.0, 3.0}}, {0.5}, {{100.0, 100.0, 100.0}}, std::nullopt),
       rows_matrix(3, {{{0, 1.0}, {2, 2.0}}}),
       pairs_near({logistic(0.5 + 1.0 + 6.0)})},
      {"mean without scale multiplies the zeros too", scaled({{kInf}}, {0.0}, {{0.0}}, std::nullopt),
       rows_matrix(1, {{}}), exact_pairs({{NAN, NAN}})},
      {"the same record without a mean skips the zero", scaled({{kInf}}, {0.0}, std::nullopt, std::nullopt),
       rows_matrix(1, {{}}), exact_pairs({{0.5, 0.5}})},
      {"scale without mean is the sparse form, not standardised",
       scaled({{1.0}}, {0.0}, std::nullopt, {{0.0}}),
       rows_matrix(1, {{{0, 2.0}}}),
       pairs_near({logistic(2.0)})},
  });
}

TEST(LogisticRegressionDense, ColumnPastTheWeightRowFaultsOnlyInSparseForm) {
  const CsrMatrix row = rows_matrix(3, {{{0, 1.0}, {2, 2.0}}});
  run_cases({
      {"sparse form faults", scaled({{1.0, 2.0}}, {0.5}, std::nullopt, {{1.0, 1.0, 1.0}}), row,
       fault("LogisticRegressionModel: column 2 is beyond coef row 0 (2 entries)")},
      {"dense form skips the column", scaled({{1.0, 2.0}}, {0.5}, {{0.0, 0.0, 0.0}}, std::nullopt),
       row, pairs_near({logistic(1.5)})},
  });
}

// Unlike the sparse form, the dense form faults on missing weight rows even for an empty matrix
// row, because its zeros are multiplied too. The last case has no weights, intercepts or classes,
// yet succeeds, since the limits are checked only once there is a row to score.
TEST(LogisticRegressionDense, FaultsWhereALimitIsMet) {
  CsrMatrix column_past_c = rows_matrix(2, {{{0, 1.0}}});
  column_past_c.col_index[0] = 5;  // hand-assembled; a built matrix cannot hold this
  run_cases({
      {"fewer weight rows than classes once the matrix has columns",
       scaled({{1.0}, {1.0}}, {0.0, 0.0, 0.0}, {{0.0}}, {{1.0}}, kThree),
       rows_matrix(1, {{}}),
       fault("LogisticRegressionModel: coef has 2 rows, 3 are needed")},
      {"a stored column at or past C", scaled({{1.0}}, {0.0}, {{0.0}}, {{1.0}}), column_past_c,
       fault("LogisticRegressionModel: column 5 is beyond the matrix's 2 columns")},
      {"one weight row without an intercept", scaled({{1.0}}, {}, {{0.0}}, {{1.0}}),
       rows_matrix(1, {{}}),
       fault("LogisticRegressionModel: intercept has 0 entries, at least 1 is needed")},
      {"one class", scaled({{1.0}, {1.0}}, {0.0, 0.0}, {{0.0}}, {{1.0}}, {"spam"}),
       rows_matrix(1, {{}}), fault("LogisticRegressionModel: classes has 1 entry, at least 2 are needed")},
      {"no rows never faults", scaled({}, {}, {{0.0}}, {{0.0}}, {}), rows_matrix(1, {}),
       exact_pairs({})},
  });
}

TEST(LogisticRegressionDense, FaultLeavesTheModelUsable) {
  // Means of 0 and scales of 1 leave the values unchanged but still select the dense form.
  const LogisticRegressionModel model =
      scaled({{1.0, 1.0}, {2.0, 2.0}}, {0.0, 0.0}, {{0.0, 0.0}}, {{1.0, 1.0}});
  CsrMatrix column_past_c = rows_matrix(2, {{{0, 1.0}}});
  // Column 2 is the first index past a two-column matrix, so this tests the boundary itself.
  column_past_c.col_index[0] = 2;
  EXPECT_FALSE(predict_proba(model, column_past_c).ok());
  // The valid row scores 1.0 and 2.0. A value left behind by the failed call would shift these
  // scores.
  test::expect_outcome(predict_proba(model, rows_matrix(2, {{{1, 1.0}}})),
                       pairs_near({softmax_first_two({1.0, 2.0})}));
}

}  // namespace
}  // namespace tarvo
