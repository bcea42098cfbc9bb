/*
 * Turns sparse rows and weight rows into decision values, turns scores into the probabilities of
 * the first two classes, and words the faults met on the way. The row sums come in a single form
 * that reports a bad column and a paired form that only declines, leaving the caller to repeat the
 * work class by class for the exact fault. The checks are separate functions because the scoring
 * loops call them at different moments, and that order decides which fault is reported.
 */
#include "models/linear_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tarvo {
namespace {

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string needed(std::size_t n) { return std::to_string(n) + (n == 1 ? " is needed" : " are needed"); }

Error fault(const LinearFieldNames& names, const std::string& text) {
  return make_error(std::string(names.model) + ": " + text);
}

}  // namespace

double nan_ignoring_max(const double* scores, std::size_t n) {
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    // A NaN compares false, so it never replaces the running value, and the
    // running value itself can never become NaN.
    if (scores[k] > m) m = scores[k];
  }
  return m;
}

// The largest finite score becomes exponent 0, so no term exceeds 1: scores 1000 and 1001 give
// exp(-1) and 1, hence about 0.269 and 0.731. A NaN score still reaches the sum and makes both
// results NaN.
ProbabilityPair softmax_pair(const double* scores, std::size_t n) {
  const double m = nan_ignoring_max(scores, n);
  const double e0 = std::exp(scores[0] - m);
  const double e1 = std::exp(scores[1] - m);
  // -0.0 is the additive identity, so the sum of one term keeps its sign.
  double sum = -0.0;
  sum += e0;
  sum += e1;
  // Further classes enlarge only the divisor, so with more than two the pair need not add up to 1.
  for (std::size_t k = 2; k < n; ++k) sum += std::exp(scores[k] - m);
  return ProbabilityPair{e0 / sum, e1 / sum};
}

Expected<double> sparse_decision_value(const LinearFieldNames& names, std::size_t k,
                                       const DoubleArray& w, double bias, RowView row) {
  const double* weights = w.data();
  const std::size_t width = w.size();
  // The weights of a long row are scattered over a weight row larger than
  // the nearer caches; their fetches are started some entries ahead.
  constexpr std::size_t kAhead = 16;
  double z = bias;
  for (std::size_t j = 0; j < row.size; ++j) {
    // The column ahead has not been checked yet, so it is compared with the width before an
    // address is formed from it.
    if (j + kAhead < row.size && row.cols[j + kAhead] < width) {
      __builtin_prefetch(weights + row.cols[j + kAhead]);
    }
    const std::size_t c = row.cols[j];
    if (c >= width) return column_beyond_weight_row_fault(names, c, k, width);
    z += row.values[j] * weights[c];
  }
  return z;
}

bool two_decision_values(const DoubleArray& w0, const DoubleArray& w1, double bias0, double bias1,
                         RowView row, double* scores) {
  // The shorter row sets the limit. With rows of 50 and 40 weights, column 45 returns false, and
  // scoring class by class then faults on row 1.
  const std::size_t width = std::min(w0.size(), w1.size());
  // The check of every column comes first (nothing may be written on a
  // fault), and starts fetching the weights the sums will read.
  for (std::size_t j = 0; j < row.size; ++j) {
    if (row.cols[j] >= width) return false;
    __builtin_prefetch(w0.data() + row.cols[j]);
    __builtin_prefetch(w1.data() + row.cols[j]);
  }
  double z0 = bias0;
  double z1 = bias1;
  for (std::size_t j = 0; j < row.size; ++j) {
    const std::size_t c = row.cols[j];
    z0 += row.values[j] * w0[c];
    z1 += row.values[j] * w1[c];
  }
  scores[0] = z0;
  scores[1] = z1;
  return true;
}

Error missing_weight_row_fault(const LinearWeights& model) {
  return fault(model.names, std::string(model.names.weights) + " has " +
                                counted(model.rows.size(), "row", "rows") + ", " +
                                needed(model.class_count));
}

Error column_beyond_weight_row_fault(const LinearFieldNames& names, std::size_t column,
                                     std::size_t k, std::size_t row_size) {
  return fault(names, "column " + std::to_string(column) + " is beyond " + names.weights +
                          " row " + std::to_string(k) + " (" +
                          counted(row_size, "entry", "entries") + ")");
}

// The size test must come first, since it makes reading the last offset valid. A last offset
// within the stored entries, plus offsets that never decrease, bounds them all: 0, 3, 2 with two
// entries passes the first line but fails at 3 > 2.
std::optional<Error> check_row_offsets(const LinearFieldNames& names, const CsrMatrix& m) {
  const std::size_t stored = std::min(m.col_index.size(), m.values.size());
  bool sound = m.row_ptr.size() == m.rows + 1 && m.row_ptr[m.rows] <= stored;
  for (std::size_t r = 0; sound && r < m.rows; ++r) sound = m.row_ptr[r] <= m.row_ptr[r + 1];
  if (sound) return std::nullopt;
  return fault(names, "the sparse matrix's row offsets do not fit its " +
                          counted(m.rows, "row", "rows") + " and " +
                          counted(stored, "stored entry", "stored entries"));
}

std::optional<Error> check_sigmoid_rule(const LinearWeights& model) {
  if (!model.biases.empty()) return std::nullopt;
  return fault(model.names, std::string(model.names.biases) + " has 0 entries, at least 1 is needed");
}

// A single class passes here, so a fault in its score is reported ahead of the class count.
std::optional<Error> check_class_count_before_scores(const LinearWeights& model) {
  if (model.class_count != 0) return std::nullopt;
  return fault(model.names, "classes has 0 entries, at least 2 are needed");
}

// Runs after the scores are filled and before softmax_pair, which reads two scores
// unconditionally.
std::optional<Error> check_class_count_for_pair(const LinearWeights& model) {
  if (model.class_count >= 2) return std::nullopt;
  return fault(model.names, "classes has " + counted(model.class_count, "entry", "entries") +
                                ", at least 2 are needed");
}

// Asked per class just before its bias is read, so a fault in an earlier class's score is reported
// first.
std::optional<Error> check_bias_present(const LinearWeights& model, std::size_t k) {
  if (k < model.biases.size()) return std::nullopt;
  return fault(model.names, std::string(model.names.biases) + " has " +
                                counted(model.biases.size(), "entry", "entries") + ", " +
                                needed(model.class_count));
}

}  // namespace tarvo
