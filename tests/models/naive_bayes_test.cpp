/*
 * Scores small sparse matrices against hand-written models and checks either the probability pairs
 * of the rows or the exact fault text. Each table goes through run_cases, which hands model and
 * matrix to predict_proba and compares the result with the outcome stored beside them. Expected
 * pairs come from the model's own numbers: log prior plus value times log probability, then a
 * softmax. The last test calls predict_proba twice on one model, so a fault in the first call must
 * leave the second unaffected.
 */
#include "models/naive_bayes/naive_bayes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "linear_test_support.h"

namespace tarvo {
namespace {

using test::exact_pairs;
using test::fault;
using test::Outcome;
using test::pairs_near;
using test::rows_matrix;
using test::softmax_first_two;

const std::vector<std::string> kTwo{"clean", "spam"};
const std::vector<std::string> kThree{"clean", "spam", "other"};

struct Case {
  const char* why;
  NaiveBayesModel model;
  CsrMatrix matrix;
  Outcome expected;
};

// expect_rows_agree runs on the same inputs, faulting ones included, so a new case has to suit
// both checks. SCOPED_TRACE adds c.why to a failure message, which tells one table row from
// another.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::expect_outcome(predict_proba(c.model, c.matrix), c.expected);
    test::expect_rows_agree(c.model, c.matrix);
  }
}

TEST(NaiveBayes, ScoresRows) {
  // Column 1 with value 2.0 shows the arithmetic used below: class 0 gets log(0.25) + 2.0 * -2.0
  // and class 1 gets log(0.75) + 2.0 * -0.5, hence the offsets -4.0 and -1.0.
  const NaiveBayesModel two{{{-1.0, -2.0, -3.0}, {-2.5, -0.5, -1.5}}, {std::log(0.25), std::log(0.75)}, kTwo};
  // The case near -10000 rules out exponentiating raw scores: exp(-10000) underflows to 0 in a
  // double and the ratio would be 0/0. Subtracting the larger score leaves 0 and -10, the values
  // written as expected.
  run_cases({
      {"no rows, whatever the record", {{}, {}, {}}, rows_matrix(4, {}), exact_pairs({})},
      {"no rows with one class", {{}, {}, {"spam"}}, rows_matrix(4, {}), exact_pairs({})},
      {"a row without entries is the softmax of the priors", two, rows_matrix(3, {{}}),
       pairs_near({{0.25, 0.75}})},
      {"one entry adds v times the log probability",
       two,
       rows_matrix(3, {{{1, 2.0}}}),
       pairs_near({softmax_first_two({std::log(0.25) - 4.0, std::log(0.75) - 1.0})})},
      {"entries are summed per class, rows scored independently",
       two,
       rows_matrix(3, {{{0, 0.5}, {2, 0.25}}, {}, {{2, 1.0}}}),
       pairs_near({softmax_first_two({std::log(0.25) - 0.5 - 0.75, std::log(0.75) - 1.25 - 0.375}),
                   {0.25, 0.75},
                   softmax_first_two({std::log(0.25) - 3.0, std::log(0.75) - 1.5})})},
      {"scores near -10000 stay finite and sum to 1",
       {{{0.0}, {0.0}}, {-10000.0, -10010.0}, kTwo},
       rows_matrix(1, {{}}),
       pairs_near({softmax_first_two({0.0, -10.0})})},
      {"three classes keep p0 and p1 of the three-way softmax",
       {{{1.0}, {2.0}, {3.0}}, {0.1, 0.2, 0.3}, kThree},
       rows_matrix(1, {{{0, 0.5}}}),
       pairs_near({softmax_first_two({0.6, 1.2, 1.8})})},
      {"priors and rows beyond the class count are ignored",
       {{{1.0}, {2.0}, {}}, {0.0, 0.0, NAN}, kTwo},
       rows_matrix(5, {{{0, 1.0}}}),
       pairs_near({softmax_first_two({1.0, 2.0})})},
      {"a missing row is not needed by rows without entries",
       {{{-1.0}}, {std::log(0.25), std::log(0.75)}, kTwo},
       rows_matrix(1, {{}, {}}),
       pairs_near({{0.25, 0.75}, {0.25, 0.75}})},
      {"a vocabulary wider than the rows is fine while no row reaches past them",
       two,
       rows_matrix(100, {{{2, 1.0}}}),
       pairs_near({softmax_first_two({std::log(0.25) - 3.0, std::log(0.75) - 1.5})})},
      {"rows of unequal length are each checked on their own",
       {{{-1.0, -2.0}, {-1.0}}, {0.0, 0.0}, kTwo},
       rows_matrix(2, {{{0, 1.0}}}),
       exact_pairs({{0.5, 0.5}})},
      {"a NaN log probability propagates", two, rows_matrix(3, {{{0, NAN}}}),
       exact_pairs({{NAN, NAN}})},
  });
}

TEST(NaiveBayes, FaultsWhereALimitIsMet) {
  const std::vector<double> priors{std::log(0.5), std::log(0.5)};
  // Order matters among the faults. A single class is reported when the pair is taken, yet an
  // entry in column 3 of a one-column row is met earlier, during scoring. The matrices need at
  // least one row, since an empty one succeeds even without classes.
  run_cases({
      {"no classes", {{{1.0}, {1.0}}, priors, {}}, rows_matrix(1, {{}}),
       fault("NaiveBayesModel: classes has 0 entries, at least 2 are needed")},
      {"one class faults when the pair is taken", {{{1.0}}, {0.0}, {"spam"}}, rows_matrix(1, {{}}),
       fault("NaiveBayesModel: classes has 1 entry, at least 2 are needed")},
      {"one class, but its score meets a column past the row first",
       {{{1.0}}, {0.0}, {"spam"}},
       rows_matrix(4, {{{3, 1.0}}}),
       fault("NaiveBayesModel: column 3 is beyond feature_log_prob row 0 (1 entry)")},
      {"fewer priors than classes", {{{1.0}, {1.0}}, {0.0}, kTwo}, rows_matrix(1, {{}}),
       fault("NaiveBayesModel: class_log_prior has 1 entry, 2 are needed")},
      {"fewer rows than classes, for a row with entries",
       {{{1.0}}, priors, kTwo},
       rows_matrix(1, {{}, {{0, 1.0}}}),
       fault("NaiveBayesModel: feature_log_prob has 1 row, 2 are needed")},
      {"a column past the class's row, met in the second matrix row",
       {{{1.0, 2.0, 3.0}, {1.0, 2.0}}, priors, kTwo},
       rows_matrix(3, {{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}}),
       fault("NaiveBayesModel: column 2 is beyond feature_log_prob row 1 (2 entries)")},
  });
}

TEST(NaiveBayes, FaultLeavesTheModelUsable) {
  const NaiveBayesModel model{{{-1.0, -2.0}, {-2.0, -1.0}}, {0.0, 0.0}, kTwo};
  // Column 8 lies past both two-entry rows, so this call faults; the next one uses column 1 of the
  // same model and expects scores -2.0 and -1.0.
  const auto broken = predict_proba(model, rows_matrix(9, {{{8, 1.0}}}));
  EXPECT_FALSE(broken.ok());
  test::expect_outcome(predict_proba(model, rows_matrix(2, {{{1, 1.0}}})),
                       pairs_near({softmax_first_two({-2.0, -1.0})}));
}

}  // namespace
}  // namespace tarvo
