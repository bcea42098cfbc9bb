// Gradient-boosted trees (base model 4): trees in the XGBoost JSON dump
// layout, converted from their documents at load and walked per row.
//
// Loading converts every tree document into TreeNode records and then
// compiles each tree (children resolved to array indices, feature names to
// columns) so that scoring a row does no child scans and no name parsing.
// Scoring keeps one dense row buffer per call, filled from a row's stored
// entries and cleared again after the row, instead of a fresh zeroed vector
// per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "models/xgboost/compiled_tree.h"
#include "models/xgboost/feature_index.h"
#include "models/xgboost/flat_forest.h"
#include "models/xgboost/tree_node.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct PreparedXGBoostModel {
  std::vector<TreeNode> trees;
  std::vector<std::string> classes;
  std::uint64_t n_estimators = 0;
  double learning_rate = 0.0;
  double base_score = 0.0;
  // compiled[i] is trees[i] compiled (prepare_trees); scoring walks these.
  std::vector<CompiledTree> compiled;
  // The compiled trees flattened (flat_forest.h) when no walk can fail: the
  // untraced calls then walk those.
  std::optional<FlatForest> flat;
};

// Converts every tree document, in order; the first failure gives
// "Failed to deserialize tree: " + the reader's message, which names no tree
// or position. An object node's keys are visited in the Document's sorted key
// order, which decides the reported fault when a node has several (see
// tree_document.h).
Expected<PreparedXGBoostModel> prepare_trees(XGBoostModel model);

// One pair (clean, spam) per row: p = 1 / (1 + exp(-(base_logit + sum of the
// trees' leaf values))). Writes the walk warnings always and, for a one-row
// matrix, the trace of the first three trees to standard error. The only
// error is a stored column at or beyond the matrix's column count
// ("XGBoostModel: ..."), which returns no pairs.
Expected<ProbabilityPairs> predict_proba(const PreparedXGBoostModel& model,
                                         const CsrMatrix& matrix);

// The same with the trace chosen by the caller, for a caller that scores the
// rows of a larger batch one at a time (the warnings are still written).
Expected<ProbabilityPairs> predict_proba(const PreparedXGBoostModel& model,
                                         const CsrMatrix& matrix, bool trace);

// The pair of one row (its stored entries in ascending column order, of a
// matrix `width` columns wide), untraced: what predict_proba gives for the
// one-row matrix of that row without the trace, warnings included. `dense` is
// scratch reused across calls: `width` + 1 zeros, made so when its size
// differs, and left so.
Expected<ProbabilityPair> predict_row(const PreparedXGBoostModel& model, RowView row,
                                      std::size_t width, std::vector<double>& dense);

}  // namespace tarvo
