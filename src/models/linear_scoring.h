// Scoring pieces shared by the three linear classifiers (naive Bayes, linear
// SVM, logistic regression): the decision value of one weight row over the
// stored entries of a sparse row, the logistic function, a NaN-aware softmax,
// and the two loops that turn per-class scores into probability pairs.
//
// Loading compares no sizes, so a record may not fit the matrix it scores.
// Every limit is checked at the moment a score first needs it rather than in
// a pass over the model up front: a matrix that never reaches a broken limit
// scores normally, and a fault names the first limit actually met. The price
// is one bounds check per stored entry.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "modelfile/records.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// The names a fault message uses, e.g. "LinearSVMModel: column 57 is beyond
// coef row 0 (50 entries)".
struct LinearFieldNames {
  const char* model;    // record type
  const char* weights;  // field of the weight rows
  const char* biases;   // field of the per-row biases
};

// A linear record as the scoring loops see it.
struct LinearWeights {
  LinearFieldNames names;
  const DoubleRows& rows;
  const DoubleArray& biases;
  std::size_t class_count;  // number of entries of `classes`
};

// The largest of n scores, ignoring NaN; -infinity when every score is NaN.
double nan_ignoring_max(const double* scores, std::size_t n);

// (p_0, p_1) of the softmax of n >= 2 scores, shifted by their NaN-ignoring
// maximum so that no finite score overflows.
ProbabilityPair softmax_pair(const double* scores, std::size_t n);

// bias + v * w[c] over the stored entries (c, v) of the row, in stored order,
// one term at a time. A column at or beyond the end of w is a fault naming
// weight row `k`.
Expected<double> sparse_decision_value(const LinearFieldNames& names, std::size_t k,
                                       const DoubleArray& w, double bias, RowView row);

// sparse_decision_value for two weight rows at once, into scores[0] and
// scores[1]; false (nothing written) when a column is beyond either row.
bool two_decision_values(const DoubleArray& w0, const DoubleArray& w1, double bias0, double bias1,
                         RowView row, double* scores);

// Fault texts shared by the scorers.
Error missing_weight_row_fault(const LinearWeights& model);
Error column_beyond_weight_row_fault(const LinearFieldNames& names, std::size_t column,
                                     std::size_t k, std::size_t row_size);

// A fault unless the matrix's row offsets stay inside its entry arrays. A
// matrix built by csr_append_row always passes; the check keeps one
// assembled otherwise from sending the scorer out of bounds.
std::optional<Error> check_row_offsets(const LinearFieldNames& names, const CsrMatrix& matrix);

std::optional<Error> check_sigmoid_rule(const LinearWeights& model);
std::optional<Error> check_class_count_before_scores(const LinearWeights& model);
std::optional<Error> check_class_count_for_pair(const LinearWeights& model);
std::optional<Error> check_bias_present(const LinearWeights& model, std::size_t k);

// The sparse input form: the row is its stored entries. A weight row is
// needed only when the row has entries; an empty row scores its bias.
class SparseRowScorer {
 public:
  std::optional<Error> begin_row(RowView row, std::size_t /*width*/) {
    row_ = row;
    return std::nullopt;
  }

  Expected<double> score(const LinearWeights& model, std::size_t k, double bias) const {
    if (row_.size == 0) return bias;
    if (k >= model.rows.size()) return missing_weight_row_fault(model);
    return sparse_decision_value(model.names, k, model.rows[k], bias, row_);
  }

  // The scores of classes 0 and 1 in one pass, as two independent chains of
  // additions (each in the order score() adds), when neither can fault;
  // false otherwise, and the caller scores class by class.
  bool score_two(const LinearWeights& model, double* scores) const {
    if (model.biases.size() < 2) return false;
    if (row_.size == 0) {
      scores[0] = model.biases[0];
      scores[1] = model.biases[1];
      return true;
    }
    return model.rows.size() >= 2 &&
           two_decision_values(model.rows[0], model.rows[1], model.biases[0], model.biases[1],
                               row_, scores);
  }

 private:
  RowView row_{nullptr, nullptr, 0};
};

// The loops below take a row scorer with
//   std::optional<Error> begin_row(RowView row, std::size_t width);
//   Expected<double> score(const LinearWeights& model, std::size_t k, double bias);
// begin_row prepares a row of a matrix `width` columns wide; score gives the
// score of weight row k (which may be missing from the record: the scorer
// faults only if it needs it). Rows come from row_at(i) for i below `count`
// and their pairs go to emit(pair) in order; nothing is emitted after a
// fault, which is returned. A matrix and a single row are scored by the same
// code, so a row gets the same pair either way.

// Scores of this many classes or fewer need no allocation.
inline constexpr std::size_t kInlineClassScores = 16;

// One weight row: the pair is the logistic function of its score.
template <class RowScorer, class RowAt, class Emit>
std::optional<Error> emit_by_sigmoid(const LinearWeights& model, std::size_t count,
                                     std::size_t width, RowAt&& row_at, RowScorer& scorer,
                                     Emit&& emit) {
  if (count == 0) return std::nullopt;
  if (auto fault = check_sigmoid_rule(model)) return fault;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto fault = scorer.begin_row(row_at(i), width)) return fault;
    Expected<double> z = scorer.score(model, 0, model.biases[0]);
    if (!z) return std::move(z).take_error();
    emit(sigmoid_pair(*z));
  }
  return std::nullopt;
}

// One score per class, in class order, then the softmax of the scores.
template <class RowScorer, class RowAt, class Emit>
std::optional<Error> emit_by_softmax(const LinearWeights& model, std::size_t count,
                                     std::size_t width, RowAt&& row_at, RowScorer& scorer,
                                     Emit&& emit) {
  if (count == 0) return std::nullopt;
  if (auto fault = check_class_count_before_scores(model)) return fault;
  double inline_scores[kInlineClassScores];
  std::vector<double> heap_scores;
  if (model.class_count > kInlineClassScores) heap_scores.resize(model.class_count);
  double* const scores = heap_scores.empty() ? inline_scores : heap_scores.data();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto fault = scorer.begin_row(row_at(i), width)) return fault;
    if constexpr (requires { scorer.score_two(model, scores); }) {
      if (model.class_count == 2 && scorer.score_two(model, scores)) {
        emit(softmax_pair(scores, 2));
        continue;
      }
    }
    for (std::size_t k = 0; k < model.class_count; ++k) {
      if (auto fault = check_bias_present(model, k)) return fault;
      Expected<double> s = scorer.score(model, k, model.biases[k]);
      if (!s) return std::move(s).take_error();
      scores[k] = *s;
    }
    if (auto fault = check_class_count_for_pair(model)) return fault;
    emit(softmax_pair(scores, model.class_count));
  }
  return std::nullopt;
}

// The sigmoid for exactly one weight row, the softmax for any other count;
// the number of classes never picks the rule.
template <class RowScorer, class RowAt, class Emit>
std::optional<Error> emit_by_weight_rows(const LinearWeights& model, std::size_t count,
                                         std::size_t width, RowAt&& row_at, RowScorer& scorer,
                                         Emit&& emit) {
  if (model.rows.size() == 1) return emit_by_sigmoid(model, count, width, row_at, scorer, emit);
  return emit_by_softmax(model, count, width, row_at, scorer, emit);
}

// The rule (emit_by_sigmoid, emit_by_softmax or emit_by_weight_rows, passed
// as a lambda) over every row of a matrix.
template <class RowScorer, class Rule>
Expected<ProbabilityPairs> predict_matrix(const LinearWeights& model, const CsrMatrix& matrix,
                                          RowScorer& scorer, Rule&& rule) {
  ProbabilityPairs pairs;
  if (matrix.rows == 0) return pairs;
  if (auto fault = check_row_offsets(model.names, matrix)) return std::move(*fault);
  pairs.reserve(matrix.rows);
  const auto row_at = [&](std::size_t i) { return row_view(matrix, i); };
  const auto emit = [&](const ProbabilityPair& pair) { pairs.push_back(pair); };
  if (auto fault = rule(model, matrix.rows, matrix.cols, row_at, scorer, emit)) {
    return std::move(*fault);
  }
  return pairs;
}

// The same rule for one row of a matrix `width` columns wide.
template <class RowScorer, class Rule>
Expected<ProbabilityPair> predict_one_row(const LinearWeights& model, RowView row,
                                          std::size_t width, RowScorer& scorer, Rule&& rule) {
  ProbabilityPair pair;
  const auto row_at = [&](std::size_t) { return row; };
  const auto emit = [&](const ProbabilityPair& p) { pair = p; };
  if (auto fault = rule(model, 1, width, row_at, scorer, emit)) return std::move(*fault);
  return pair;
}

// The rules as callables for predict_matrix and predict_one_row.
inline constexpr auto kBySoftmax = [](auto&&... a) { return emit_by_softmax(a...); };
inline constexpr auto kByWeightRows = [](auto&&... a) { return emit_by_weight_rows(a...); };

}  // namespace tarvo
