// Scoring with boosted trees: which branch a value takes, what a walk that
// cannot continue contributes and warns, and the probability that results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/xgboost/xgboost_model.h"
#include "xgboost_test_support.h"

namespace tarvo {
namespace {

using namespace trees_test;

// Runs hand-built trees over small sparse matrices and checks probabilities, errors and stderr
// lines, mostly as exact matches. The builders shape a TreeNode, model_of compiles and optionally
// flattens it, and repeated_rows supplies the rows that predict_proba or predict_row then scores.
// A StderrCapture has to exist before the prediction whose warnings it collects. Tests that
// compare warnings use two rows, because a one-row matrix also prints a trace.
const std::string kFallback = "WARNING: XGBoost tree traversal failed - returning 0.0 fallback";
// Expected ahead of kFallback when a walk has an id to follow but no direct child carries it; a
// walk with no id to follow gives kFallback alone.
std::string not_found(std::uint64_t id) {
  return "WARNING: XGBoost tree traversal failed - child node " + std::to_string(id) +
         " not found";
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An index of 0 stands both for column 0 and for a name that does not parse, so the two cannot be
// told apart from the result.
struct FeatureIndexCase {
  const char* name;
  std::uint64_t index;
};

// GoogleTest finds this overload by argument-dependent lookup; the quotes keep the empty name and
// a trailing space visible in a failure message.
void PrintTo(const FeatureIndexCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class FeatureIndex : public ::testing::TestWithParam<FeatureIndexCase> {};

TEST_P(FeatureIndex, Column) { EXPECT_EQ(feature_index(GetParam().name), GetParam().index); }

// Together the cases fix the grammar: leading f characters are dropped, one plus sign may follow,
// and the rest must be decimal digits that fit 64 bits. So "ff7" gives 7 and "f+5" gives 5, while
// "f++5" and "f5f" give 0 because something other than a digit remains.
INSTANTIATE_TEST_SUITE_P(
    Names, FeatureIndex,
    ::testing::Values(FeatureIndexCase{"f123", 123}, FeatureIndexCase{"ff7", 7},
                      FeatureIndexCase{"f+5", 5}, FeatureIndexCase{"12", 12},
                      FeatureIndexCase{"+12", 12}, FeatureIndexCase{"f007", 7},
                      FeatureIndexCase{"f18446744073709551615", 18446744073709551615ull},
                      FeatureIndexCase{"f18446744073709551616", 0},  // 2^64 overflows
                      FeatureIndexCase{"f99999999999999999999", 0},
                      FeatureIndexCase{"f", 0}, FeatureIndexCase{"", 0},
                      FeatureIndexCase{"f+", 0}, FeatureIndexCase{"f++5", 0},
                      FeatureIndexCase{"F3", 0}, FeatureIndexCase{"f-1", 0},
                      FeatureIndexCase{"f1.5", 0}, FeatureIndexCase{"f12a", 0},
                      FeatureIndexCase{"f 1", 0}, FeatureIndexCase{"f1 ", 0},
                      FeatureIndexCase{"feature_3", 0}, FeatureIndexCase{"f5f", 0}));

// A split on `feature` at `threshold`: YES reaches leaf 1 (-1.0), NO and
// (when given) MISSING reach leaf 2 (+2.0).
TreeNode two_leaf_split(std::string feature, double threshold, Id missing = 2) {
  // Passing {} as `missing` removes only the id; both leaves stay, so a case can tell which one
  // the walk falls back to.
  return split_node(0, std::move(feature), threshold, 1, 2, missing,
                    {leaf_node(1, -1.0), leaf_node(2, 2.0)});
}

// Works on its own copy and clears only the split name; threshold, ids and children stay, so a
// failed walk can be put down to that one gap.
TreeNode without_split(TreeNode n) {
  n.split.reset();
  return n;
}

TreeNode without_threshold(TreeNode n) {
  n.split_condition.reset();
  return n;
}

// Gives a split node a leaf value as well, to show that the leaf decides before the split is
// looked at.
TreeNode with_leaf(TreeNode n, double leaf) {
  n.leaf = leaf;
  return n;
}

struct WalkCase {
  const char* why;
  TreeNode tree;
  // Pairs of column and value, handed on in the order written; a column not listed is absent from
  // the row.
  std::vector<std::pair<std::size_t, double>> row;
  std::size_t cols;
  double leaf;                        // the tree's contribution
  std::vector<std::string> warnings;  // per row
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.why; }

// Sets `cols` by hand because csr_append_row is not given a column count. Nothing here compares
// the entries with it, which lets a test build a row with column 5 in a three-column matrix.
CsrMatrix repeated_rows(std::size_t rows, std::size_t cols,
                        const std::vector<std::pair<std::size_t, double>>& entries) {
  CsrMatrix m;
  m.cols = cols;
  std::vector<std::size_t> c;
  std::vector<double> v;
  for (const auto& [col, value] : entries) {
    c.push_back(col);
    v.push_back(value);
  }
  for (std::size_t r = 0; r < rows; ++r) csr_append_row(m, c.data(), v.data(), c.size());
  return m;
}

// As prepare_trees makes it; without `flatten` every call walks the compiled
// trees, as a traced call does.
PreparedXGBoostModel model_of(std::vector<TreeNode> trees, double base_score, bool flatten) {
  PreparedXGBoostModel model;
  model.trees = std::move(trees);
  model.base_score = base_score;
  // Reads model.trees because `trees` has been moved from by now. Compilation must come before
  // flattening, which takes the compiled trees as its input.
  for (const TreeNode& t : model.trees) model.compiled.push_back(compile_tree(t));
  if (flatten) model.flat = flatten_trees(model.compiled);
  return model;
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

// Two equal rows: no trace, the warnings once per row; the same for the
// flattened forest and the compiled trees.
TEST_P(Walk, ContributionAndWarnings) {
  const WalkCase& c = GetParam();
  const CsrMatrix matrix = repeated_rows(2, c.cols, c.row);
  for (bool flatten : {true, false}) {
    SCOPED_TRACE(flatten ? "flattened" : "compiled trees");
    const PreparedXGBoostModel model = model_of({c.tree}, 0.5, flatten);
    StderrCapture capture;
    Expected<ProbabilityPairs> pairs = predict_proba(model, matrix);
    const std::string err = capture.text();
    ASSERT_TRUE(pairs.ok()) << pairs.error();
    // The comparison below is exact, so the formula is kept in this form: an algebraically equal
    // one could differ in the last bit. A leaf of 2.0 gives 1 / (0.1353 + 1), about 0.8808, and a
    // failed walk with 0.0 gives 0.5.
    const double p = 1.0 / (std::exp(-c.leaf) + 1.0);  // base_logit is exactly 0
    ASSERT_EQ(pairs->size(), 2u);
    for (const ProbabilityPair& pair : *pairs) {
      EXPECT_EQ(pair.second, p);
      EXPECT_EQ(pair.first, 1.0 - p);
    }
    // Warnings come row by row, so the whole list is repeated rather than each line doubled: A, B
    // becomes A, B, A, B.
    std::vector<std::string> expected = c.warnings;
    expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(lines_of(err), expected);
  }
}

// A value goes to YES only if it is less than the threshold, so NaN on either side ends at NO. In
// the several-level case 0.1 < 0.5 leads to node 1, then -3.0 < -2.0 leads to leaf 3 and 0.75. The
// leaves of 9.0 are decoys: that value in a result means a wrong lookup. Failed walks contribute
// 0.0; they warn twice if a given id is not among the direct children, and once if the id, split
// or threshold is absent.
INSTANTIATE_TEST_SUITE_P(
    Branches, Walk,
    ::testing::Values(
        WalkCase{"an absent feature takes MISSING", two_leaf_split("f1", 0.5), {}, 3, 2.0, {}},
        WalkCase{"a stored zero takes MISSING", two_leaf_split("f1", 0.5), {{1, 0.0}}, 3, 2.0, {}},
        WalkCase{"a stored negative zero takes MISSING", two_leaf_split("f1", 0.5),
                 {{1, -0.0}}, 3, 2.0, {}},
        WalkCase{"a column at or beyond C takes MISSING", two_leaf_split("f3", 0.5),
                 {{1, 0.3}, {2, 0.3}}, 3, 2.0, {}},
        WalkCase{"MISSING without a missing id follows yes", two_leaf_split("f1", 0.5, {}), {},
                 3, -1.0, {}},
        WalkCase{"below the threshold takes YES", two_leaf_split("f1", 0.5), {{1, 0.3}}, 3,
                 -1.0, {}},
        WalkCase{"equal to the threshold takes NO", two_leaf_split("f1", 0.5), {{1, 0.5}}, 3,
                 2.0, {}},
        WalkCase{"above the threshold takes NO", two_leaf_split("f1", 0.5), {{1, 0.7}}, 3, 2.0,
                 {}},
        WalkCase{"NaN takes NO", two_leaf_split("f1", 0.5), {{1, kNaN}}, 3, 2.0, {}},
        WalkCase{"a NaN threshold sends values to NO", two_leaf_split("f1", kNaN), {{1, 0.3}},
                 3, 2.0, {}},
        WalkCase{"a negative value below a negative threshold takes YES",
                 two_leaf_split("f1", -1.0), {{1, -1.5}}, 3, -1.0, {}},
        WalkCase{"a negative value above a negative threshold takes NO",
                 two_leaf_split("f1", -1.0), {{1, -0.5}}, 3, 2.0, {}},
        WalkCase{"feature_3 reads column 0", two_leaf_split("feature_3", 0.5),
                 {{0, 0.3}, {3, 0.9}}, 4, -1.0, {}},
        WalkCase{"a node with a leaf is a leaf whatever else it has",
                 with_leaf(two_leaf_split("f1", 0.5), 0.125), {{1, 0.3}}, 3, 0.125, {}},
        WalkCase{"a root leaf contributes its value", leaf_node(4, -0.375), {}, 3, -0.375, {}},
        WalkCase{"the first child carrying a repeated id wins",
                 split_node(0, "f1", 0.5, 1, 2, 2, {leaf_node(1, 0.25), leaf_node(1, 9.0)}),
                 {{1, 0.3}}, 3, 0.25, {}},
        WalkCase{"a walk goes down several levels",
                 split_node(0, "f0", 0.5, 1, 2, 1,
                            {split_node(1, "f2", -2.0, 3, 4, 4,
                                        {leaf_node(3, 0.75), leaf_node(4, 1.25)}),
                             leaf_node(2, 9.0)}),
                 {{0, 0.1}, {2, -3.0}}, 3, 0.75, {}},
        WalkCase{"an id no child carries warns twice",
                 split_node(0, "f1", 0.5, 7, 2, 2, {leaf_node(1, 0.25), leaf_node(2, 9.0)}),
                 {{1, 0.3}}, 3, 0.0, {not_found(7), kFallback}},
        WalkCase{"ids are not looked up across the tree (the root's own id)",
                 split_node(1, "f1", 0.5, 1, 2, 2, {leaf_node(2, 9.0)}), {{1, 0.3}}, 3, 0.0,
                 {not_found(1), kFallback}},
        WalkCase{"ids are not looked up across the tree (a grandchild)",
                 split_node(0, "f1", 0.5, 3, 1, 1,
                            {split_node(1, "f1", 0.5, 3, 3, 3, {leaf_node(3, 9.0)})}),
                 {{1, 0.3}}, 3, 0.0, {not_found(3), kFallback}},
        WalkCase{"an absent target id warns once",
                 split_node(0, "f1", 0.5, 1, {}, 1, {leaf_node(1, 0.25)}), {{1, 0.7}}, 3, 0.0,
                 {kFallback}},
        WalkCase{"MISSING with neither missing nor yes warns once",
                 split_node(0, "f1", 0.5, {}, 1, {}, {leaf_node(1, 0.25)}), {}, 3, 0.0,
                 {kFallback}},
        WalkCase{"a node without split warns once", without_split(two_leaf_split("f1", 0.5)),
                 {{1, 0.3}}, 3, 0.0, {kFallback}},
        WalkCase{"a node without split_condition warns once",
                 without_threshold(two_leaf_split("f1", 0.5)), {{1, 0.3}}, 3, 0.0, {kFallback}},
        WalkCase{"an incomplete child warns once",
                 split_node(0, "f1", 0.5, 0, 0, 0, {without_threshold(two_leaf_split("f1", 0.5))}),
                 {{1, 0.3}}, 3, 0.0, {kFallback}}));

// Uses EXPECT because the ASSERT macros can only be used in functions that return void.
ProbabilityPair only_pair(const PreparedXGBoostModel& model, const CsrMatrix& matrix) {
  Expected<ProbabilityPairs> pairs = predict_proba(model, matrix);
  EXPECT_TRUE(pairs.ok()) << pairs.error();
  EXPECT_EQ(pairs->size(), 1u);
  return pairs->at(0);
}

TEST(PredictProba, TwoLeavesAroundAnEvenBase) {
  StderrCapture quiet;  // the one-row trace is checked elsewhere
  // The leaves add up to 0.25 - 0.75 = -0.5 and the base adds nothing, so the second probability
  // is 1 / (1 + e^0.5), about 0.378.
  const PreparedXGBoostModel model =
      model_of({leaf_node(0, 0.25), leaf_node(0, -0.75)}, 0.5, true);
  const ProbabilityPair pair = only_pair(model, repeated_rows(1, 2, {}));
  EXPECT_DOUBLE_EQ(pair.second, 1.0 / (1.0 + std::exp(0.5)));
  EXPECT_DOUBLE_EQ(pair.first, 1.0 - 1.0 / (1.0 + std::exp(0.5)));
}

TEST(PredictProba, TreesAfterAFailedWalkStillCount) {
  // All three targets are 7 and the only child is 1, so the walk fails whatever the row holds. The
  // sum is then 0.5 + 0.0 - 1.25 = -0.75; stopping at the failure would leave 0.5.
  const TreeNode failing = split_node(0, "f0", 0.5, 7, 7, 7, {leaf_node(1, 5.0)});
  const PreparedXGBoostModel model =
      model_of({leaf_node(0, 0.5), failing, leaf_node(0, -1.25)}, 0.5, true);
  StderrCapture capture;
  Expected<ProbabilityPairs> pairs = predict_proba(model, repeated_rows(2, 1, {{0, 1.0}}));
  EXPECT_EQ(lines_of(capture.text()),
            (std::vector<std::string>{not_found(7), kFallback, not_found(7), kFallback}));
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(pairs->at(1).second, 1.0 / (std::exp(0.75) + 1.0));
}

struct BaseScoreCase {
  double base_score;
  double clean;
  double spam;  // NaN: both NaN
};

void PrintTo(const BaseScoreCase& c, std::ostream* os) { *os << "base_score " << c.base_score; }

class BaseScore : public ::testing::TestWithParam<BaseScoreCase> {};

// No trees: p = 1 / (1 + (1 - base_score) / base_score), unguarded.
TEST_P(BaseScore, WithoutTrees) {
  const BaseScoreCase& c = GetParam();
  const PreparedXGBoostModel model = model_of({}, c.base_score, true);
  Expected<ProbabilityPairs> pairs = predict_proba(model, repeated_rows(2, 3, {}));
  ASSERT_TRUE(pairs.ok());
  for (const ProbabilityPair& pair : *pairs) {
    // NaN compares unequal to everything, itself included, so EXPECT_NEAR could not confirm it.
    if (std::isnan(c.spam)) {
      EXPECT_TRUE(std::isnan(pair.first) && std::isnan(pair.second));
    } else {
      EXPECT_NEAR(pair.first, c.clean, 1e-15);
      EXPECT_NEAR(pair.second, c.spam, 1e-15);
    }
  }
}

// For 0.2 the ratio is 0.8 / 0.2 = 4 and p = 1 / 5. For 0.0 the division gives infinity and p = 0;
// for 1.0 the ratio is 0 and p = 1. Outside 0 to 1 the ratio is negative, -1/3 for 1.5, and has no
// real logarithm, so the logit and both probabilities are NaN.
INSTANTIATE_TEST_SUITE_P(Extremes, BaseScore,
                         ::testing::Values(BaseScoreCase{0.5, 0.5, 0.5},
                                           BaseScoreCase{0.2, 0.8, 0.2},
                                           BaseScoreCase{0.0, 1.0, 0.0},
                                           BaseScoreCase{1.0, 0.0, 1.0},
                                           BaseScoreCase{1.5, kNaN, kNaN},
                                           BaseScoreCase{-0.5, kNaN, kNaN}));

TEST(PredictProba, NoRowsGivesNothingAndPrintsNothing) {
  // The model has a tree, so the empty result comes from the missing rows and not from an empty
  // forest.
  const PreparedXGBoostModel model = model_of({leaf_node(0, 1.0)}, 0.5, true);
  StderrCapture capture;
  Expected<ProbabilityPairs> pairs = predict_proba(model, repeated_rows(0, 3, {}));
  EXPECT_EQ(capture.text(), "");
  ASSERT_TRUE(pairs.ok());
  EXPECT_TRUE(pairs->empty());
}

// Offsets and columns are written straight into the matrix, past csr_append_row, to reach states
// that appending would not produce.
struct BrokenMatrixCase {
  const char* why;
  std::vector<std::size_t> row_ptr;
  std::vector<std::size_t> col_index;
  std::string fault_part;
};

void PrintTo(const BrokenMatrixCase& c, std::ostream* os) { *os << c.why; }

class BrokenMatrix : public ::testing::TestWithParam<BrokenMatrixCase> {};

// A broken matrix gives no pairs, and nothing is printed for the row that
// holds the fault (here the only one, so no trace either).
TEST_P(BrokenMatrix, IsAFault) {
  const BrokenMatrixCase& c = GetParam();
  CsrMatrix matrix;
  // One offset more than there are rows, so {0, 2} means one row. A case needs at least one
  // offset, or the unsigned subtraction wraps around.
  matrix.rows = c.row_ptr.size() - 1;
  matrix.cols = 2;
  matrix.row_ptr = c.row_ptr;
  matrix.col_index = c.col_index;
  // One value per stored column, so the two arrays agree in length and the fault stays in the
  // offsets or the columns.
  matrix.values.assign(c.col_index.size(), 1.0);
  const PreparedXGBoostModel model = model_of({leaf_node(0, 1.0)}, 0.5, true);
  StderrCapture capture;
  Expected<ProbabilityPairs> pairs = predict_proba(model, matrix);
  EXPECT_EQ(capture.text(), "");
  ASSERT_FALSE(pairs.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(pairs.error().rfind("XGBoostModel: ", 0), 0u) << pairs.error();
  EXPECT_NE(pairs.error().find(c.fault_part), std::string::npos) << pairs.error();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenMatrix,
    ::testing::Values(
        BrokenMatrixCase{"a stored column beyond the count", {0, 2}, {0, 5}, "column count 2"},
        BrokenMatrixCase{"a stored column equal to the count", {0, 1}, {2}, "column 2"},
        BrokenMatrixCase{"offsets past the entries", {0, 3}, {0, 1}, "2 stored entries"},
        BrokenMatrixCase{"offsets going backwards", {0, 2, 1}, {0, 1}, "row offsets"}));

// The dense row is reused: a value of one row must not leak into the next.
TEST(PredictProba, RowsDoNotSeeEachOthersValues) {
  CsrMatrix matrix;
  matrix.cols = 3;
  const std::size_t col = 1;
  const double value = 0.3;
  csr_append_row(matrix, &col, &value, 1);
  // An empty row right after one that filled column 1: if 0.3 stayed in the buffer, this row would
  // take YES and score -1.0.
  csr_append_row(matrix, nullptr, nullptr, 0);
  const PreparedXGBoostModel model = model_of({two_leaf_split("f1", 0.5)}, 0.5, true);
  Expected<ProbabilityPairs> pairs = predict_proba(model, matrix);
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(pairs->at(0).second, 1.0 / (std::exp(1.0) + 1.0));   // YES: -1.0
  EXPECT_EQ(pairs->at(1).second, 1.0 / (std::exp(-2.0) + 1.0));  // MISSING: +2.0
}

// One row at a time with one reused dense buffer, a faulting row among them,
// gives what a one-row matrix of each row gives.
TEST(PredictRow, GivesThePairOfTheOneRowMatrixWithOneReusedBuffer) {
  const PreparedXGBoostModel model =
      model_of({two_leaf_split("f1", 0.5), two_leaf_split("f0", -0.25)}, 0.3, true);
  // The fourth row has a good column 1 before the faulty column 5, so an early return could leave
  // 0.3 behind. The fifth row has no column 1 and would reveal it by taking YES in the first tree
  // instead of MISSING.
  const std::vector<std::vector<std::pair<std::size_t, double>>> rows = {
      {{1, 0.3}}, {}, {{0, -1.0}, {1, 0.7}}, {{1, 0.3}, {5, 1.0}}, {{0, 2.0}}, {}};
  std::vector<double> dense;
  StderrCapture quiet;  // one-row matrices print their trace
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const CsrMatrix matrix = repeated_rows(1, 3, rows[r]);
    const Expected<ProbabilityPairs> expected = predict_proba(model, matrix);
    // Both calls see the row as row 0 of the same matrix, so even their error texts can be
    // compared.
    const Expected<ProbabilityPair> pair = predict_row(model, row_view(matrix, 0), 3, dense);
    ASSERT_EQ(pair.ok(), expected.ok());
    if (!pair.ok()) {
      EXPECT_EQ(pair.error(), expected.error());
      continue;
    }
    EXPECT_EQ(pair->first, expected->at(0).first);
    EXPECT_EQ(pair->second, expected->at(0).second);
  }
  // The buffer check is stated for a flattened model. It expects one slot more than the three
  // columns, each at 0.0 although earlier rows stored values.
  ASSERT_TRUE(model.flat.has_value());
  EXPECT_EQ(dense, std::vector<double>(4, 0.0));
}

}  // namespace
}  // namespace tarvo
