// The linear SVM and logistic regression without a scaler score a row the
// same way (sigmoid for one weight row, softmax otherwise), so one table
// drives both; a fault text names the record type in place of {model}.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "linear_test_support.h"
#include "models/logistic/logistic_regression.h"
#include "models/svm/linear_svm.h"

namespace tarvo {
namespace {

using test::exact_pairs;
using test::fault;
using test::logistic;
using test::Outcome;
using test::pairs_near;
using test::rows_matrix;
using test::softmax_first_two;

const std::vector<std::string> kTwo{"clean", "spam"};
const std::vector<std::string> kThree{"clean", "spam", "other"};

// One scoring case without a model type: run_on_both_models builds both models from the same
// weights, intercepts and classes. A fault text in expected may contain {model}, which named fills
// in.
struct Case {
  const char* why;
  DoubleRows coef;
  DoubleArray intercept;
  std::vector<std::string> classes;
  CsrMatrix matrix;
  Outcome expected;
};

// Takes the outcome by value, so the shared case keeps its placeholder for the second model. Only
// the first {model} is replaced, and an outcome without one, such as expected pairs, comes back
// unchanged.
Outcome named(Outcome outcome, const std::string& model) {
  const std::string placeholder = "{model}";
  if (const auto at = outcome.fault.find(placeholder); at != std::string::npos) {
    outcome.fault.replace(at, placeholder.size(), model);
  }
  return outcome;
}

// Each case is scored twice per model: as a whole matrix against the expected outcome, then row by
// row against the matrix result. The nested traces name both the case and the model when a check
// fails.
void run_on_both_models(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      SCOPED_TRACE("LinearSVMModel");
      const LinearSVMModel svm{c.coef, c.intercept, c.classes};
      test::expect_outcome(predict_proba(svm, c.matrix), named(c.expected, "LinearSVMModel"));
      test::expect_rows_agree(svm, c.matrix);
    }
    {
      SCOPED_TRACE("LogisticRegressionModel");
      // Both scaler vectors are absent, which keeps logistic regression on the sparse form that it
      // shares with the SVM.
      const LogisticRegressionModel lr{c.coef, c.intercept, c.classes, std::nullopt, std::nullopt};
      test::expect_outcome(predict_proba(lr, c.matrix),
                           named(c.expected, "LogisticRegressionModel"));
      test::expect_rows_agree(lr, c.matrix);
    }
  }
}

// A single weight row selects the sigmoid, whatever the number of class names. In the stored-order
// case the first row scores 0.25 + 2.0 * 0.5 + 0.5 * 4.0 = 3.25 and the second 0.25 - 2.0 = -1.75.
// A matrix without rows gives an empty result even from an empty record, because no limit is met.
TEST(LinearWeightRows, OneWeightRowUsesTheSigmoid) {
  run_on_both_models({
      {"no rows, whatever the record", {}, {}, {}, rows_matrix(3, {}), exact_pairs({})},
      {"a row without entries scores the intercept", {{1.0}}, {0.0}, kTwo, rows_matrix(1, {{}}),
       exact_pairs({{0.5, 0.5}})},
      {"an ordinary intercept", {{1.0}}, {0.75}, kTwo, rows_matrix(1, {{}}),
       pairs_near({logistic(0.75)})},
      {"entries add v times w in stored order",
       {{0.5, -2.0, 4.0}},
       {0.25},
       kTwo,
       rows_matrix(3, {{{0, 2.0}, {2, 0.5}}, {{1, 1.0}}}),
       pairs_near({logistic(0.25 + 1.0 + 2.0), logistic(0.25 - 2.0)})},
      {"z = 800 gives exactly (0, 1)", {{400.0}}, {0.0}, kTwo, rows_matrix(1, {{{0, 2.0}}}),
       exact_pairs({{0.0, 1.0}})},
      {"z = -800 gives exactly (1, 0)", {{1.0}}, {-800.0}, kTwo, rows_matrix(1, {{}}),
       exact_pairs({{1.0, 0.0}})},
      {"classes is never looked at: none", {{1.0}}, {0.0}, {}, rows_matrix(1, {{}}),
       exact_pairs({{0.5, 0.5}})},
      {"classes is never looked at: one", {{1.0}}, {0.0}, {"spam"}, rows_matrix(1, {{}}),
       exact_pairs({{0.5, 0.5}})},
      {"classes is never looked at: three", {{2.0}}, {0.0}, kThree, rows_matrix(1, {{{0, 1.0}}}),
       pairs_near({logistic(2.0)})},
      {"intercepts beyond the first are ignored", {{1.0}}, {0.0, NAN, 5.0}, kTwo,
       rows_matrix(1, {{}}), exact_pairs({{0.5, 0.5}})},
      {"a NaN weight propagates", {{NAN}}, {0.0}, kTwo, rows_matrix(1, {{{0, 1.0}}}),
       exact_pairs({{NAN, NAN}})},
  });
}

// The number of weight rows selects the softmax, but the number of classes decides how many scores
// enter it: with three weight rows and two classes, the NaN in the third row and intercept is not
// used. In the three-class case x = 0.5 gives 0.5, 0.0 + 0.5 * -1.0 + 0.5 = 0.0 and 1.5.
// Intercepts 0 and log(3) have exponentials 1 and 3, hence 0.25 and 0.75.
TEST(LinearWeightRows, OtherRowCountsUseTheSoftmax) {
  run_on_both_models({
      {"two rows give the two-way softmax",
       {{1.0, 0.0}, {0.0, 2.0}},
       {0.5, -0.5},
       kTwo,
       rows_matrix(2, {{{0, 1.0}, {1, 1.0}}}),
       pairs_near({softmax_first_two({1.5, 1.5})})},
      {"two rows, scores -10000 and -10010 stay finite", {{}, {}}, {-10000.0, -10010.0}, kTwo,
       rows_matrix(1, {{}}), pairs_near({softmax_first_two({0.0, -10.0})})},
      {"three rows keep p0 and p1 of three",
       {{1.0}, {-1.0}, {3.0}},
       {0.0, 0.5, 0.0},
       kThree,
       rows_matrix(1, {{{0, 0.5}}}),
       pairs_near({softmax_first_two({0.5, 0.0, 1.5})})},
      {"rows and intercepts beyond the class count are ignored",
       {{1.0}, {2.0}, {NAN}},
       {0.0, 0.0, NAN},
       kTwo,
       rows_matrix(1, {{{0, 1.0}}}),
       pairs_near({softmax_first_two({1.0, 2.0})})},
      {"no weight rows: rows without entries score their intercepts", {}, {0.0, std::log(3.0)},
       kTwo, rows_matrix(1, {{}}), pairs_near({{0.25, 0.75}})},
      {"a vocabulary wider than the weight rows is fine while no row reaches past them",
       {{1.0, 1.0}, {2.0, 2.0}},
       {0.0, 0.0},
       kTwo,
       rows_matrix(1000, {{{1, 1.0}}}),
       pairs_near({softmax_first_two({1.0, 2.0})})},
  });
}

// Weight limits count only when an entry reaches them. With two weight rows for three classes, the
// empty first matrix row scores normally and the fault comes from the second row, which has an
// entry. Missing classes or intercepts fault even for an empty row. One faulty row fails the whole
// matrix call, and expect_rows_agree checks that scoring row by row stops with the same text.
TEST(LinearWeightRows, FaultsWhereALimitIsMet) {
  run_on_both_models({
      {"one row, no intercept", {{1.0}}, {}, kTwo, rows_matrix(1, {{}}),
       fault("{model}: intercept has 0 entries, at least 1 is needed")},
      {"one row, a column past it in the second matrix row",
       {{1.0, 2.0}},
       {0.0},
       kTwo,
       rows_matrix(3, {{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}}),
       fault("{model}: column 2 is beyond coef row 0 (2 entries)")},
      {"several rows, no classes", {{1.0}, {1.0}}, {0.0, 0.0}, {}, rows_matrix(1, {{}}),
       fault("{model}: classes has 0 entries, at least 2 are needed")},
      {"several rows, one class", {{1.0}, {1.0}}, {0.0, 0.0}, {"spam"}, rows_matrix(1, {{}}),
       fault("{model}: classes has 1 entry, at least 2 are needed")},
      {"several rows, fewer intercepts than classes", {{1.0}, {1.0}, {1.0}}, {0.0, 0.0}, kThree,
       rows_matrix(1, {{}}), fault("{model}: intercept has 2 entries, 3 are needed")},
      {"several rows, fewer weight rows than classes, row with entries",
       {{1.0}, {1.0}},
       {0.0, 0.0, 0.0},
       kThree,
       rows_matrix(1, {{}, {{0, 1.0}}}),
       fault("{model}: coef has 2 rows, 3 are needed")},
      {"no weight rows at all, row with entries", {}, {0.0, 0.0}, kTwo,
       rows_matrix(1, {{{0, 1.0}}}), fault("{model}: coef has 0 rows, 2 are needed")},
      {"several rows, a column past one of them",
       {{1.0, 1.0}, {1.0}},
       {0.0, 0.0},
       kTwo,
       rows_matrix(2, {{{1, 1.0}}}),
       fault("{model}: column 1 is beyond coef row 1 (1 entry)")},
  });
}

// Column 4 lies past the two weights, so the first call faults. The same model then scores 2.0 *
// 0.5 = 1.0, which shows that the failed call left nothing behind.
TEST(LinearWeightRows, FaultLeavesTheModelUsable) {
  const LinearSVMModel svm{{{1.0, 2.0}}, {0.0}, kTwo};
  EXPECT_FALSE(predict_proba(svm, rows_matrix(5, {{{4, 1.0}}})).ok());
  test::expect_outcome(predict_proba(svm, rows_matrix(2, {{{1, 0.5}}})), pairs_near({logistic(1.0)}));
}

TEST(LinearWeightRows, MalformedRowOffsetsFaultInsteadOfReading) {
  CsrMatrix broken = rows_matrix(2, {{{0, 1.0}}});
  // The matrix stores one entry, but its last offset now claims 7, so trusting it would read past
  // the arrays.
  broken.row_ptr.back() = 7;
  const LinearSVMModel svm{{{1.0, 2.0}}, {0.0}, kTwo};
  const auto result = predict_proba(svm, broken);
  ASSERT_FALSE(result.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the row and entry
  // counts that follow are left open.
  EXPECT_EQ(result.error().rfind("LinearSVMModel: the sparse matrix's row offsets", 0), 0u);
}

}  // namespace
}  // namespace tarvo
