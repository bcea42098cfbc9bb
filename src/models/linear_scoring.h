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

// (1 - p, p) with p = 1 / (exp(-z) + 1). Far from zero the exponential
// overflows or underflows, which gives exactly (1, 0) or (0, 1).
ProbabilityPair sigmoid_pair(double z);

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

// Fault texts shared by the scorers.
Error missing_weight_row_fault(const LinearWeights& model);
Error column_beyond_weight_row_fault(const LinearFieldNames& names, std::size_t column,
                                     std::size_t k, std::size_t row_size);

// A fault unless the matrix's row offsets stay inside its entry arrays. A
// matrix built by csr_from_triplets or csr_append_row always passes; the
// check keeps a hand-assembled one from sending the scorer out of bounds.
std::optional<Error> check_row_offsets(const LinearFieldNames& names, const CsrMatrix& matrix);

std::optional<Error> check_sigmoid_rule(const LinearWeights& model);
std::optional<Error> check_class_count_before_scores(const LinearWeights& model);
std::optional<Error> check_class_count_for_pair(const LinearWeights& model);
std::optional<Error> check_bias_present(const LinearWeights& model, std::size_t k);

// The sparse input form: the row is its stored entries. A weight row is
// needed only when the row has entries; an empty row scores its bias.
class SparseRowScorer {
 public:
  explicit SparseRowScorer(const CsrMatrix& matrix) : matrix_(matrix) {}

  std::optional<Error> begin_row(std::size_t i) {
    row_ = row_view(matrix_, i);
    return std::nullopt;
  }

  Expected<double> score(const LinearWeights& model, std::size_t k, double bias) const {
    if (row_.size == 0) return bias;
    if (k >= model.rows.size()) return missing_weight_row_fault(model);
    return sparse_decision_value(model.names, k, model.rows[k], bias, row_);
  }

 private:
  const CsrMatrix& matrix_;
  RowView row_{nullptr, nullptr, 0};
};

// The loops below take a row scorer with
//   std::optional<Error> begin_row(std::size_t i);
//   Expected<double> score(const LinearWeights& model, std::size_t k, double bias);
// begin_row prepares matrix row i; score gives the score of weight row k
// (which may be missing from the record: the scorer faults only if it needs
// it). Nothing is returned unless every row scores.

// One weight row: the pair is the logistic function of its score.
template <class RowScorer>
Expected<ProbabilityPairs> predict_with_sigmoid(const LinearWeights& model,
                                                const CsrMatrix& matrix, RowScorer& scorer) {
  ProbabilityPairs pairs;
  if (matrix.rows == 0) return pairs;
  if (auto fault = check_row_offsets(model.names, matrix)) return std::move(*fault);
  if (auto fault = check_sigmoid_rule(model)) return std::move(*fault);
  pairs.reserve(matrix.rows);
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    if (auto fault = scorer.begin_row(i)) return std::move(*fault);
    Expected<double> z = scorer.score(model, 0, model.biases[0]);
    if (!z) return std::move(z).take_error();
    pairs.push_back(sigmoid_pair(*z));
  }
  return pairs;
}

// One score per class, in class order, then the softmax of the scores.
template <class RowScorer>
Expected<ProbabilityPairs> predict_with_softmax(const LinearWeights& model,
                                                const CsrMatrix& matrix, RowScorer& scorer) {
  ProbabilityPairs pairs;
  if (matrix.rows == 0) return pairs;
  if (auto fault = check_row_offsets(model.names, matrix)) return std::move(*fault);
  if (auto fault = check_class_count_before_scores(model)) return std::move(*fault);
  pairs.reserve(matrix.rows);
  std::vector<double> scores;  // reused by every row
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    if (auto fault = scorer.begin_row(i)) return std::move(*fault);
    scores.clear();
    for (std::size_t k = 0; k < model.class_count; ++k) {
      if (auto fault = check_bias_present(model, k)) return std::move(*fault);
      Expected<double> s = scorer.score(model, k, model.biases[k]);
      if (!s) return std::move(s).take_error();
      scores.push_back(*s);
    }
    if (auto fault = check_class_count_for_pair(model)) return std::move(*fault);
    pairs.push_back(softmax_pair(scores.data(), scores.size()));
  }
  return pairs;
}

// The sigmoid for exactly one weight row, the softmax for any other count;
// the number of classes never picks the rule.
template <class RowScorer>
Expected<ProbabilityPairs> predict_by_weight_rows(const LinearWeights& model,
                                                  const CsrMatrix& matrix, RowScorer& scorer) {
  if (model.rows.size() == 1) return predict_with_sigmoid(model, matrix, scorer);
  return predict_with_softmax(model, matrix, scorer);
}

}  // namespace tarvo
