// The diagnostic lines of boosted-tree scoring: the trace of a one-row call,
// exactly as printed, and the compiled walk checked against a plain walk by
// ids on random trees, lines and results alike.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "models/xgboost/xgboost_model.h"
#include "util/number_format.h"
#include "xgboost_test_support.h"

namespace tarvo {
namespace {

using namespace trees_test;

// Written when a walk has to give up and count the tree as 0.0, traced or not. If a target id
// matches no child, a more specific warning precedes it.
const std::string kFallback = "WARNING: XGBoost tree traversal failed - returning 0.0 fallback";
// Parentheses select the count-and-character constructor; braces would build a two-character
// string.
const std::string kRule(60, '=');

// Skips prepare_trees and compiles the finished trees directly, in the same order, so compiled[i]
// belongs to trees[i]. Fields not set here keep their defaults.
PreparedXGBoostModel prepared(std::vector<TreeNode> trees, double base_score) {
  PreparedXGBoostModel model;
  model.trees = std::move(trees);
  model.base_score = base_score;
  for (const TreeNode& t : model.trees) model.compiled.push_back(compile_tree(t));
  return model;
}

// Calls text() before EXPECT_TRUE, so descriptor 2 is back in place by the time a failure can be
// reported.
std::string trace_of_one_row(const PreparedXGBoostModel& model, const CsrMatrix& matrix) {
  StderrCapture capture;
  Expected<ProbabilityPairs> pairs = predict_proba(model, matrix);
  std::string text = capture.text();
  EXPECT_TRUE(pairs.ok());
  return text;
}

// c and v run in parallel and one length is passed for both, so they must be equally long.
CsrMatrix one_row(std::size_t cols, std::vector<std::size_t> c, std::vector<double> v) {
  CsrMatrix m;
  m.cols = cols;
  csr_append_row(m, c.data(), v.data(), c.size());
  return m;
}

TEST(Trace, OneRowCallPrintsTheFirstThreeTreesExactly) {
  // With f1 = 0.3 the walk goes below 0.5 to node 1; f2 is 0.0 and node 1 has no missing target,
  // so yes leads to node 3 and 0.125. The 9.0 leaves mark wrong turns: reaching one would change
  // tree_sum.
  const TreeNode tree0 = split_node(
      0, "f1", 0.5, 1, 2, 1,
      {split_node(1, "f2", 1.0, 3, 4, {}, {leaf_node(3, 0.125), leaf_node(4, 9.0)}),
       leaf_node(2, 9.0)});
  const TreeNode tree1 = leaf_node(7, -0.5);
  // f10 lies beyond the four columns and reads 0.0, so the walk takes missing = 9. No child has
  // that id, which gives two warnings and 0.0.
  const TreeNode tree2 =
      split_node(5, "f10", 0.5, 1, 2, 9, {leaf_node(1, 9.0), leaf_node(2, 9.0)});
  TreeNode tree3 = split_node(0, "f3", -1.0, 1, 2, {}, {leaf_node(1, 9.0)});
  tree3.split_condition.reset();  // incomplete: warns even untraced
  // Complete and past the three traced trees, so it prints nothing, yet -1.5 < -1.0 leads to node
  // 1 and adds 2.0 to the sum.
  const TreeNode tree4 = split_node(0, "f3", -1.0, 1, 2, {}, {leaf_node(1, 2.0)});
  const PreparedXGBoostModel model = prepared({tree0, tree1, tree2, tree3, tree4}, 0.25);
  // Column 2 stores a zero: it counts as stored but not as non-zero.
  const std::string text = trace_of_one_row(model, one_row(4, {1, 2, 3}, {0.3, 0.0, -1.5}));

  const std::string arrow = "\xE2\x86\x92";
  // A traced tree opens and closes with an empty line, hence two in a row between trees. The last
  // line adds up as ln(0.25 / 0.75) = -1.098612 and 0.125 - 0.5 + 0 + 0 + 2.0 = 1.625, together
  // 0.526388.
  const std::vector<std::string> expected = {
      "DEBUG XGBoost: Input features shape: 4, non-zero: 2",
      "DEBUG XGBoost: base_score=0.25, n_trees=5",
      "",
      kRule,
      "TREE 0 TRAVERSAL",
      kRule,
      "Node 0:",
      "  Split on f1 (idx=1)",
      "  Feature value: 0.300000",
      "  Threshold: 0.500000",
      "  yes=Some(1), no=Some(2), missing=Some(1)",
      "  " + arrow + " YES branch (val < threshold) " + arrow + " Node Some(1)",
      "  Node 1:",
      "    Split on f2 (idx=2)",
      "    Feature value: 0.000000",
      "    Threshold: 1.000000",
      "    yes=Some(3), no=Some(4), missing=None",
      "    " + arrow + " MISSING branch (feature is 0.0/sparse) " + arrow + " Node Some(3)",
      "    Node 3: LEAF = 0.125000",
      "Tree 0 final leaf value: 0.125000",
      "",
      "",
      kRule,
      "TREE 1 TRAVERSAL",
      kRule,
      "Node 7: LEAF = -0.500000",
      "Tree 1 final leaf value: -0.500000",
      "",
      "",
      kRule,
      "TREE 2 TRAVERSAL",
      kRule,
      "Node 5:",
      "  Split on f10 (idx=10)",
      "  Feature value: 0.000000",
      "  Threshold: 0.500000",
      "  yes=Some(1), no=Some(2), missing=Some(9)",
      "  " + arrow + " MISSING branch (feature is 0.0/sparse) " + arrow + " Node Some(9)",
      "WARNING: XGBoost tree traversal failed - child node 9 not found",
      kFallback,
      "Tree 2 final leaf value: 0.000000",
      "",
      kFallback,  // tree 3, not traced
      "DEBUG XGBoost: base_logit=-1.098612, tree_sum=1.625000, raw_pred=0.526388",
  };
  EXPECT_EQ(lines_of(text), expected);
  // lines_of gives the same lines with or without a final line feed, so its presence is checked
  // apart.
  EXPECT_EQ(text.back(), '\n');
}

TEST(Trace, NoTreesStillPrintsTheCallLines) {
  // Two number formats meet here: base_score keeps its shortest digits while the closing line has
  // six decimals. With no trees the sum is 0 and the raw prediction equals ln(0.000001 /
  // 0.999999).
  const std::string text =
      trace_of_one_row(prepared({}, 0.000001), one_row(30, {0, 29}, {1.0, -2.0}));
  EXPECT_EQ(text,
            "DEBUG XGBoost: Input features shape: 30, non-zero: 2\n"
            "DEBUG XGBoost: base_score=0.000001, n_trees=0\n"
            "DEBUG XGBoost: base_logit=-13.815510, tree_sum=0.000000, raw_pred=-13.815510\n");
}

// base_score is written with its shortest digits and never an exponent, at
// every magnitude (an out-of-range score is no error, only a NaN logit).
struct BaseScoreCase {
  double base_score;
  std::string text;
};
void PrintTo(const BaseScoreCase& c, std::ostream* os) { *os << "base_score " << c.text; }

class BaseScoreLine : public ::testing::TestWithParam<BaseScoreCase> {};
TEST_P(BaseScoreLine, ShowsTheShortestDigits) {
  const std::vector<std::string> lines =
      lines_of(trace_of_one_row(prepared({}, GetParam().base_score), one_row(1, {}, {})));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "DEBUG XGBoost: base_score=" + GetParam().text + ", n_trees=0");
}
// The smallest positive double is about 4.94e-324. The single digit 5 in the 324th decimal place
// is enough to read back the same value, hence the 323 zeros before it.
INSTANTIATE_TEST_SUITE_P(
    Magnitudes, BaseScoreLine,
    ::testing::Values(BaseScoreCase{0.5, "0.5"}, BaseScoreCase{1.0, "1"},
                      BaseScoreCase{1e-7, "0.0000001"},
                      BaseScoreCase{1.2345678901234567e19, "12345678901234567000"},
                      BaseScoreCase{1e300, "1" + std::string(300, '0')},
                      BaseScoreCase{std::numeric_limits<double>::denorm_min(),
                                    "0." + std::string(323, '0') + "5"}));

TEST(Trace, NoYesTargetShowsNoneThenWarns) {
  // The row is empty, so f0 reads 0.0; with missing and yes both absent there is no target at all.
  // That gives the fallback line alone, without the child-not-found warning. A base_score of 1
  // makes the logit ln(1 / 0), which prints as inf.
  const TreeNode tree = split_node(0, "f0", 0.5, {}, 1, {}, {leaf_node(1, 1.0)});
  const std::string text = trace_of_one_row(prepared({tree}, 1.0), one_row(1, {}, {}));
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 16u) << text;
  EXPECT_EQ(lines[1], "DEBUG XGBoost: base_score=1, n_trees=1");
  EXPECT_EQ(lines[10], "  yes=None, no=Some(1), missing=None");
  EXPECT_EQ(lines[11],
            "  \xE2\x86\x92 MISSING branch (feature is 0.0/sparse) \xE2\x86\x92 Node None");
  EXPECT_EQ(lines[12], kFallback);
  EXPECT_EQ(lines[13], "Tree 0 final leaf value: 0.000000");
  EXPECT_EQ(lines[15], "DEBUG XGBoost: base_logit=inf, tree_sum=0.000000, raw_pred=inf");
}

// --- the compiled walk against a walk by ids --------------------------------

std::string f6(double v) { return format_fixed6(v); }
std::string id_text(const Id& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : "None";
}

// The walk as plainly as it can be written: recursive, children found by a
// linear scan for the first matching id at every step.
double walk_by_ids(const TreeNode& node, const std::vector<double>& row, std::size_t depth,
                   bool trace, std::vector<std::string>& out) {
  const std::string indent(2 * depth, ' ');
  // The leaf is tested first, so a node that also carries a split still ends the walk; random_tree
  // makes some of these.
  if (node.leaf) {
    if (trace) out.push_back(indent + "Node " + std::to_string(node.nodeid) + ": LEAF = " +
                             f6(*node.leaf));
    return *node.leaf;
  }
  // Returns before the trace block, so an incomplete node leaves one line, traced or not.
  if (!node.split || !node.split_condition) {
    out.push_back(kFallback);
    return 0.0;
  }
  const std::uint64_t idx = feature_index(*node.split);
  const double value = idx < row.size() ? row[idx] : 0.0;
  const double threshold = *node.split_condition;
  Id target;
  std::string branch;
  // -0.0 equals 0.0 and takes this branch as well. NaN fails both comparisons and ends up in the
  // NO branch.
  if (value == 0.0) {
    target = node.missing ? node.missing : node.yes;
    branch = "MISSING branch (feature is 0.0/sparse)";
  } else if (value < threshold) {
    target = node.yes;
    branch = "YES branch (val < threshold)";
  } else {
    target = node.no;
    branch = "NO branch (val >= threshold)";
  }
  if (trace) {
    out.push_back(indent + "Node " + std::to_string(node.nodeid) + ":");
    out.push_back(indent + "  Split on " + *node.split + " (idx=" + std::to_string(idx) + ")");
    out.push_back(indent + "  Feature value: " + f6(value));
    out.push_back(indent + "  Threshold: " + f6(threshold));
    out.push_back(indent + "  yes=" + id_text(node.yes) + ", no=" + id_text(node.no) +
                  ", missing=" + id_text(node.missing));
    out.push_back(indent + "  \xE2\x86\x92 " + branch + " \xE2\x86\x92 Node " + id_text(target));
  }
  if (!target) {
    out.push_back(kFallback);
    return 0.0;
  }
  // Ids may repeat among siblings; the first match in stored order wins, and compiled trees have
  // to resolve duplicates the same way.
  for (const TreeNode& child : node.children) {
    if (child.nodeid == *target) return walk_by_ids(child, row, depth + 1, trace, out);
  }
  out.push_back("WARNING: XGBoost tree traversal failed - child node " +
                std::to_string(*target) + " not found");
  out.push_back(kFallback);
  return 0.0;
}

// Small id and feature ranges make repeated ids, ids no child carries,
// columns beyond the row and incomplete nodes common.
TreeNode random_tree(std::mt19937& rng, int depth) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto pick_id = [&]() -> Id {
    if (chance(15)) return std::nullopt;
    return rng() % 4;
  };
  static const char* kFeatures[] = {"f0", "f1", "f2", "f3", "f9", "ff2", "feature_1", "f+1"};
  static const double kValues[] = {-1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 2.5};
  TreeNode node;
  node.nodeid = rng() % 4;
  // Depth 0 is forced to be a leaf, which ends the recursion. About one in ten of the leaves
  // higher up also gets split fields.
  if (depth == 0 || chance(20)) node.leaf = kValues[rng() % 7];
  if (depth > 0 && (!node.leaf || chance(10))) {
    if (chance(95)) node.split = kFeatures[rng() % 8];
    if (chance(95)) node.split_condition = kValues[rng() % 7];
    node.yes = pick_id();
    node.no = pick_id();
    node.missing = pick_id();
    const int children = static_cast<int>(rng() % 4);
    for (int i = 0; i < children; ++i) node.children.push_back(random_tree(rng, depth - 1));
  }
  return node;
}

std::vector<double> random_row(std::mt19937& rng) {
  static const double kValues[] = {0.0, -0.0, 0.25, 0.5, -1.0, 1.5, -0.75,
                                   std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> row(4);
  for (double& v : row) v = kValues[rng() % 8];
  return row;
}

TEST(CompiledWalk, MatchesTheWalkByIdsOnRandomTrees) {
  // The engine's sequence is fixed by the C++ standard and the helpers draw with %, not with
  // library distributions, so a failing tree number can be reproduced on another platform.
  std::mt19937 rng(20240611);
  for (int t = 0; t < 400; ++t) {
    const TreeNode tree = random_tree(rng, 1 + t % 5);
    const CompiledTree compiled = compile_tree(tree);
    std::vector<std::string> expected;
    std::vector<double> expected_results;
    std::vector<double> results;
    // One capture spans four rows, each walked traced and untraced. Both walkers run in the same
    // order, the plain one collecting its lines in expected, so the two lists line up; the
    // untraced pass still contributes warnings.
    StderrCapture capture;
    for (int r = 0; r < 4; ++r) {
      const std::vector<double> row = random_row(rng);
      for (bool trace : {true, false}) {
        expected_results.push_back(walk_by_ids(tree, row, 0, trace, expected));
        results.push_back(walk_tree(compiled, row.data(), row.size(), trace));
      }
    }
    const std::string text = capture.text();
    ASSERT_EQ(results, expected_results) << "tree " << t;
    ASSERT_EQ(lines_of(text), expected) << "tree " << t;
  }
}

// Trees that cannot warn also flatten; the flat walk of eight and more trees
// side by side (depths differing) sums what the compiled walks sum.
TEST(FlatForest, SumsWhatTheCompiledWalksSum) {
  std::mt19937 rng(77);
  for (int t = 0; t < 300; ++t) {
    // Random trees that flatten alone (most random trees can warn).
    std::vector<CompiledTree> trees;
    // Collects 1 to 19 trees. k counts attempts, not accepted trees, so the depth keeps cycling
    // from 1 to 5 after a rejected one.
    for (int k = 0; trees.size() < 1 + t % 19u; ++k) {
      CompiledTree tree = compile_tree(random_tree(rng, 1 + k % 5));
      if (flatten_trees({tree})) trees.push_back(std::move(tree));
    }
    const std::optional<FlatForest> forest = flatten_trees(trees);
    ASSERT_TRUE(forest.has_value());
    for (int r = 0; r < 4; ++r) {
      std::vector<double> row = random_row(rng);
      double expected = 0.0;
      // Runs on the four real columns, before the padding is added; size() - 1 below hands
      // forest_sum the same width.
      for (const CompiledTree& tree : trees) expected += walk_tree(tree, row.data(), row.size(), false);
      // A column at or beyond the row reads the 0.0 past its end.
      row.push_back(0.0);
      const double sum = forest_sum(*forest, row.data(), row.size() - 1);
      // Compares bits, not values, so even 0.0 against -0.0 counts as a difference.
      ASSERT_EQ(std::memcmp(&sum, &expected, sizeof sum), 0) << "forest " << t << " row " << r;
    }
  }
}

}  // namespace
}  // namespace tarvo
