#include "models/xgboost/xgboost_model.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "models/xgboost/tree_document.h"
#include "util/diagnostics.h"
#include "util/number_format.h"

namespace tarvo {

namespace {

// Only the first trees of a one-row call are traced: enough to follow a
// prediction by hand without flooding standard error.
constexpr std::size_t kTracedTrees = 3;

std::vector<CompiledTree> compile_trees(const std::vector<TreeNode>& trees) {
  std::vector<CompiledTree> compiled;
  compiled.reserve(trees.size());
  for (const TreeNode& root : trees) compiled.push_back(compile_tree(root));
  return compiled;
}

void trace_call_start(std::size_t columns, std::size_t nonzero, double base_score,
                      std::size_t trees) {
  write_diagnostic_line("DEBUG XGBoost: Input features shape: " + std::to_string(columns) +
                        ", non-zero: " + std::to_string(nonzero));
  write_diagnostic_line("DEBUG XGBoost: base_score=" + format_shortest_plain(base_score) +
                        ", n_trees=" + std::to_string(trees));
}

// The empty line before the first rule is part of that rule's print, so no
// other diagnostic line can land between them.
void trace_tree_banner(std::size_t k) {
  const std::string rule(60, '=');
  write_diagnostic_line("\n" + rule);
  write_diagnostic_line("TREE " + std::to_string(k) + " TRAVERSAL");
  write_diagnostic_line(rule);
}

// The empty line after the result is part of the same print.
void trace_tree_result(std::size_t k, double result) {
  write_diagnostic_line("Tree " + std::to_string(k) + " final leaf value: " +
                        format_fixed6(result) + "\n");
}

void trace_call_end(double base_logit, double tree_sum, double raw_pred) {
  write_diagnostic_line("DEBUG XGBoost: base_logit=" + format_fixed6(base_logit) +
                        ", tree_sum=" + format_fixed6(tree_sum) +
                        ", raw_pred=" + format_fixed6(raw_pred));
}

// Every tree's leaf value for one dense row, summed in tree order.
double sum_of_trees(const std::vector<CompiledTree>& trees, const double* row,
                    std::size_t columns, bool trace) {
  double tree_sum = 0.0;
  for (std::size_t k = 0; k < trees.size(); ++k) {
    const bool traced = trace && k < kTracedTrees;
    if (traced) trace_tree_banner(k);
    const double result = walk_tree(trees[k], row, columns, traced);
    if (traced) trace_tree_result(k, result);
    tree_sum += result;
  }
  return tree_sum;
}

// A matrix built by csr_append_row always passes; the check keeps one
// assembled otherwise from sending the row reads out of bounds.
std::optional<Error> row_offsets_fault(const CsrMatrix& m) {
  const std::size_t stored = std::min(m.col_index.size(), m.values.size());
  bool sound = m.row_ptr.size() == m.rows + 1 && m.row_ptr[m.rows] <= stored;
  for (std::size_t r = 0; sound && r < m.rows; ++r) sound = m.row_ptr[r] <= m.row_ptr[r + 1];
  if (sound) return std::nullopt;
  return make_error("XGBoostModel: the matrix's row offsets do not fit its " +
                    std::to_string(stored) + " stored entries");
}

Error column_fault(std::size_t column, std::size_t columns) {
  return make_error("XGBoostModel: stored column " + std::to_string(column) +
                    " is not below the matrix's column count " + std::to_string(columns));
}

}  // namespace

Expected<PreparedXGBoostModel> prepare_trees(XGBoostModel model) {
  PreparedXGBoostModel prepared;
  prepared.trees.reserve(model.trees.size());
  for (Document& document : model.trees) {
    Expected<TreeNode> root = tree_from_document(std::move(document));
    if (!root) return make_error("Failed to deserialize tree: " + root.error());
    prepared.trees.push_back(std::move(root).value());
  }
  model.trees = {};  // the documents are not kept
  prepared.compiled = compile_trees(prepared.trees);
  prepared.flat = flatten_trees(prepared.compiled);
  prepared.classes = std::move(model.classes);
  prepared.n_estimators = model.n_estimators;
  prepared.learning_rate = model.learning_rate;
  prepared.base_score = model.base_score;
  return prepared;
}

Expected<ProbabilityPairs> predict_proba(const PreparedXGBoostModel& model,
                                         const CsrMatrix& matrix) {
  return predict_proba(model, matrix, matrix.rows == 1);
}

namespace {

// The pair of one row: its entries spread over `dense` (all zero, at least
// `columns` + 1 long; all zero again afterwards), every tree walked.
Expected<ProbabilityPair> score_row(const PreparedXGBoostModel& model, RowView row,
                                    std::size_t columns, std::vector<double>& dense, bool trace) {
  const std::vector<CompiledTree>& trees = model.compiled;
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < row.size; ++i) {
    if (row.cols[i] >= columns) {
      for (std::size_t j = 0; j < i; ++j) dense[row.cols[j]] = 0.0;
      return column_fault(row.cols[i], columns);
    }
    dense[row.cols[i]] = row.values[i];
    nonzero += row.values[i] != 0.0;  // NaN counts as non-zero
  }
  // No guard: a base_score of 0 or 1 gives an infinite margin, one outside
  // [0, 1] a NaN one.
  const double base_logit = std::log(model.base_score / (1.0 - model.base_score));
  if (trace) trace_call_start(columns, nonzero, model.base_score, trees.size());
  // Flat trees never warn, so only a traced walk needs the compiled ones.
  const bool flat = !trace && model.flat;
  const double tree_sum = flat ? forest_sum(*model.flat, dense.data(), columns)
                               : sum_of_trees(trees, dense.data(), columns, trace);
  const double raw_pred = base_logit + tree_sum;
  if (trace) trace_call_end(base_logit, tree_sum, raw_pred);
  for (std::size_t i = 0; i < row.size; ++i) dense[row.cols[i]] = 0.0;
  return sigmoid_pair(raw_pred);
}

}  // namespace

Expected<ProbabilityPairs> predict_proba(const PreparedXGBoostModel& model,
                                         const CsrMatrix& matrix, bool trace) {
  ProbabilityPairs pairs;
  pairs.reserve(matrix.rows);
  if (matrix.rows == 0) return pairs;
  if (std::optional<Error> fault = row_offsets_fault(matrix)) return std::move(*fault);
  std::vector<double> dense(matrix.cols + 1, 0.0);
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    Expected<ProbabilityPair> pair =
        score_row(model, row_view(matrix, r), matrix.cols, dense, trace);
    if (!pair) return std::move(pair).take_error();
    pairs.push_back(*pair);
  }
  return pairs;
}

Expected<ProbabilityPair> predict_row(const PreparedXGBoostModel& model, RowView row,
                                      std::size_t width, std::vector<double>& dense) {
  if (dense.size() != width + 1) dense.assign(width + 1, 0.0);
  return score_row(model, row, width, dense, false);
}

}  // namespace tarvo
