// Gradient-boosted trees (base model 4): trees in the XGBoost JSON dump
// layout, converted from their documents at load and walked per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct TreeNode {
  std::uint64_t nodeid = 0;
  std::optional<std::string> split;
  std::optional<double> split_condition;
  std::optional<std::uint64_t> yes;
  std::optional<std::uint64_t> no;
  std::optional<std::uint64_t> missing;
  std::optional<double> leaf;
  std::vector<TreeNode> children;
};

struct PreparedXGBoostModel {
  std::vector<TreeNode> trees;
  std::vector<std::string> classes;
  std::uint64_t n_estimators = 0;
  double learning_rate = 0.0;
  double base_score = 0.0;
  // Implementations may add precomputed lookup data here (built by
  // prepare_trees) as long as results and diagnostics stay those of the walk.
};

// Converts every tree document; the first failure gives
// "Failed to deserialize tree: " + the reader's message.
Expected<PreparedXGBoostModel> prepare_trees(XGBoostModel model);

// Writes the warnings (always) and, for a one-row matrix, the trace to
// standard error. The only error is a stored column at or beyond the matrix's
// column count ("XGBoostModel: ...").
Expected<ProbabilityPairs> predict_proba(const PreparedXGBoostModel& model,
                                         const CsrMatrix& matrix);

// Column of a split feature name: leading 'f's dropped, the rest an unsigned
// decimal with an optional '+'; anything else gives 0.
std::uint64_t feature_index(std::string_view name);

}  // namespace tarvo
