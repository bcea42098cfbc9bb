// The load-time probes that let a batch run in sub-batches or text by text:
// a broken limit or a tree that can warn must keep the batch whole.
#include "ensemble/fault_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "../models/xgboost_test_support.h"

namespace tarvo {
namespace {

using trees_test::Id;
using trees_test::leaf_node;
using trees_test::split_node;

// Leaves differ only in their id, because the expected answers below depend on how targets and
// children fit together and not on leaf values.
TreeNode leaf(std::uint64_t id) { return leaf_node(id, 0.5); }

// A split on f0 at 1.0 with the given targets over the given children.
TreeNode split(std::uint64_t id, Id yes, Id no, Id missing, std::vector<TreeNode> children) {
  // The children keep the order in which they are given, which matters once two of them share an
  // id: the duplicate cases below differ only in that order.
  return split_node(id, "f0", 1.0, yes, no, missing, std::move(children));
}

struct TreeCase {
  const char* why;
  TreeNode tree;
  bool quiet;
};

// Each case is one tree plus the answer expected for a model that contains it; `why` is printed
// when the answer differs.
class TreesNeverWarn : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreesNeverWarn, OnlyWhenEveryReachableWalkEndsAtALeaf) {
  PreparedXGBoostModel model;
  // The case tree comes second, behind a lone leaf that can never spoil the result. A probe that
  // looked at the first tree only would answer true and fail each case that expects false.
  model.trees = {leaf(0), GetParam().tree};
  EXPECT_EQ(trees_never_warn(model), GetParam().quiet) << GetParam().why;
}

// Both targets match a child here and an absent missing target is acceptable on its own, as a case
// below shows, so the removed split condition is the one reason left for a false answer.
TreeNode without_condition() {
  TreeNode node = split(0, 1, 2, std::nullopt, {leaf(1), leaf(2)});
  node.split_condition.reset();
  return node;
}

// A target counts as complete when a child carries its id. In "incomplete node two levels down"
// the root reaches node 2, whose no and missing targets are 4 while its only child is 3, so that
// walk has no leaf to end at. An absent missing target falls back to yes, but a missing target
// that is set to an unknown id, such as 9, does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreesNeverWarn,
    ::testing::Values(
        TreeCase{"a lone leaf", leaf(0), true},
        TreeCase{"complete split", split(0, 1, 2, 2, {leaf(1), leaf(2)}), true},
        TreeCase{"missing absent: yes taken", split(0, 1, 2, std::nullopt, {leaf(1), leaf(2)}),
                 true},
        TreeCase{"all branches to one child", split(0, 1, 1, 1, {leaf(1)}), true},
        TreeCase{"no split condition", without_condition(), false},
        TreeCase{"yes absent", split(0, std::nullopt, 2, 2, {leaf(1), leaf(2)}), false},
        TreeCase{"no target not a child", split(0, 1, 7, 1, {leaf(1), leaf(2)}), false},
        TreeCase{"missing target not a child", split(0, 1, 2, 9, {leaf(1), leaf(2)}), false},
        TreeCase{"incomplete node two levels down",
                 split(0, 1, 2, 2, {leaf(1), split(2, 3, 4, 4, {leaf(3)})}), false},
        // The first child with a repeated id is the one walked; the second,
        // however broken, is never reached.
        TreeCase{"unreachable broken duplicate",
                 split(0, 1, 2, 2, {leaf(1), leaf(2), split(2, 5, 6, 6, {})}), true},
        TreeCase{"reachable broken duplicate",
                 split(0, 1, 2, 2, {leaf(1), split(2, 5, 6, 6, {}), leaf(2)}), false}));

// The shipped model passes both probes (it takes the text-by-text path); each
// broken limit on its own makes never_faults false.
class DefaultModelProbe : public ::testing::Test {
 protected:
  // The model is loaded once for the whole suite. If loading fails, the assertion returns before
  // the assignment and `model_` stays null, which the delete in the teardown accepts.
  static void SetUpTestSuite() {
    auto loaded = load_ensemble(TARVO_DEFAULT_MODEL_DIR);
    ASSERT_TRUE(loaded) << loaded.error();
    model_ = new Ensemble(std::move(*loaded));
  }
  static void TearDownTestSuite() { delete model_; }
  // Owned by the suite and shared by its tests, so a test that wants to change the model has to
  // work on a copy.
  static Ensemble* model_;
};
Ensemble* DefaultModelProbe::model_ = nullptr;

// Checks the two flags as loading left them and then runs the limit probe again on the same model,
// so the stored and the computed answer have to agree.
TEST_F(DefaultModelProbe, ShippedModelIsFaultlessAndQuiet) {
  EXPECT_TRUE(model_->faultless);
  EXPECT_TRUE(model_->quiet);
  EXPECT_TRUE(never_faults(*model_));
}

TEST_F(DefaultModelProbe, EachBrokenLimitIsFound) {
  // Each entry damages one array length. std::get throws when a slot holds another classifier
  // type, so the table relies on naive Bayes, logistic regression and linear SVM being in slots 0,
  // 1 and 2. The scaler entry also needs slot 1 to have a mean, since it dereferences the optional
  // without a test.
  const std::vector<std::pair<const char*, std::function<void(Ensemble&)>>> breaks = {
      {"naive Bayes one class", [](Ensemble& e) {
         std::get<NaiveBayesModel>(e.slots[0].classifier).classes.resize(1);
       }},
      {"naive Bayes prior short", [](Ensemble& e) {
         std::get<NaiveBayesModel>(e.slots[0].classifier).class_log_prior.pop_back();
       }},
      {"naive Bayes row narrow", [](Ensemble& e) {
         std::get<NaiveBayesModel>(e.slots[0].classifier).feature_log_prob[1].pop_back();
       }},
      {"logistic row narrow", [](Ensemble& e) {
         std::get<LogisticRegressionModel>(e.slots[1].classifier).coef[0].pop_back();
       }},
      {"svm no intercept", [](Ensemble& e) {
         std::get<LinearSVMModel>(e.slots[2].classifier).intercept.clear();
       }},
      {"svm row narrow", [](Ensemble& e) {
         std::get<LinearSVMModel>(e.slots[2].classifier).coef[0].pop_back();
       }},
      {"meta two rows one class",
       [](Ensemble& e) {
         e.meta_classifier.coef.push_back(e.meta_classifier.coef[0]);
         e.meta_classifier.classes.resize(1);
       }},
      {"scaler short", [](Ensemble& e) { e.slots[1].scaler.scaler_mean->pop_back(); }},
      {"idf short", [](Ensemble& e) { e.slots[3].vectorizer.idf.pop_back(); }},
  };
  for (const auto& [why, apply] : breaks) {
    // A new copy for each entry keeps the damage from adding up; otherwise the first break would
    // make all later expectations pass by itself.
    Ensemble broken = *model_;
    apply(broken);
    // The probe has to be called here, because the `faultless` member copied from the loaded model
    // is not updated by the edits.
    EXPECT_FALSE(never_faults(broken)) << why;
  }
}

}  // namespace
}  // namespace tarvo
