#include "ensemble/fault_probe.h"

#include <cstdint>
#include <variant>
#include <vector>

#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "features/custom_features.h"

namespace tarvo {

namespace {

// One row storing every column below `width`: a linear classifier faults on
// some row of that width exactly when it faults on this one, since each of
// its limits is broken by a stored column, by any row at all, or (a missing
// weight row) by a row with stored entries.
CsrMatrix full_row(std::size_t width) {
  CsrMatrix matrix;
  matrix.cols = width;
  std::vector<std::size_t> cols(width);
  for (std::size_t c = 0; c < width; ++c) cols[c] = c;
  const std::vector<double> values(width, 1.0);
  csr_append_row(matrix, cols.data(), values.data(), width);
  return matrix;
}

template <class Classifier>
bool scores_full_row(const Classifier& classifier, std::size_t width) {
  const auto pairs = predict_proba(classifier, full_row(width));
  return pairs && pairs->size() == 1;
}

// The boosted trees fault only on a column beyond the matrix, which a model
// matrix never holds: they need no probe.
bool classifier_never_faults(const PreparedXGBoostModel&, std::size_t) { return true; }

template <class Classifier>
bool classifier_never_faults(const Classifier& classifier, std::size_t width) {
  return scores_full_row(classifier, width);
}

bool slot_never_faults(const BaseModelSlot& slot) {
  if (!within_limits(slot.vectorizer) || scaler_limit_fault(slot.scaler, kFeatureCount)) {
    return false;
  }
  const std::size_t width = slot.vectorizer.vocabulary_size + kFeatureCount;
  return std::visit(
      [&](const auto& classifier) { return classifier_never_faults(classifier, width); },
      slot.classifier);
}

}  // namespace

bool never_faults(const Ensemble& ensemble) {
  for (const BaseModelSlot& slot : ensemble.slots) {
    if (!slot_never_faults(slot)) return false;
  }
  return scores_full_row(ensemble.meta_classifier, kMetaWidth);
}

namespace {

const TreeNode* first_child_with_id(const TreeNode& node, std::uint64_t id) {
  for (const TreeNode& child : node.children) {
    if (child.nodeid == id) return &child;
  }
  return nullptr;
}

// Every node a walk can reach is a leaf, or a complete split whose yes, no and
// missing (or, without it, yes) targets are among its children.
bool walks_never_warn(const TreeNode& root) {
  std::vector<const TreeNode*> pending{&root};
  while (!pending.empty()) {
    const TreeNode& node = *pending.back();
    pending.pop_back();
    if (node.leaf) continue;
    if (!node.split || !node.split_condition || !node.yes || !node.no) return false;
    const TreeNode* targets[3] = {first_child_with_id(node, *node.yes),
                                  first_child_with_id(node, *node.no),
                                  first_child_with_id(node, node.missing.value_or(*node.yes))};
    for (std::size_t i = 0; i < 3; ++i) {
      if (targets[i] == nullptr) return false;
      // Each reachable child once, however many branches lead to it.
      if (i > 0 && targets[i] == targets[0]) continue;
      if (i > 1 && targets[i] == targets[1]) continue;
      pending.push_back(targets[i]);
    }
  }
  return true;
}

}  // namespace

bool trees_never_warn(const PreparedXGBoostModel& model) {
  for (const TreeNode& tree : model.trees) {
    if (!walks_never_warn(tree)) return false;
  }
  return true;
}

}  // namespace tarvo
