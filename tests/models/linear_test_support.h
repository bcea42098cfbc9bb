// Shared harness of the linear classifier tests: small matrices written
// row by row, and one check that compares a scoring outcome with either the
// expected pairs or the expected fault text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo::test {

using Entries = std::vector<std::pair<std::size_t, double>>;

// A matrix of `cols` columns whose row i stores rows[i] (ascending columns).
inline CsrMatrix rows_matrix(std::size_t cols, const std::vector<Entries>& rows) {
  CsrMatrix m;
  m.cols = cols;
  for (const Entries& row : rows) {
    std::vector<std::size_t> c;
    std::vector<double> v;
    for (const auto& [col, value] : row) {
      c.push_back(col);
      v.push_back(value);
    }
    csr_append_row(m, c.data(), v.data(), c.size());
  }
  return m;
}

// What a call should give: the pairs (each value within `tolerance`; NaN
// matches NaN; tolerance 0 asks for the exact value), or a fault text.
struct Outcome {
  ProbabilityPairs pairs;
  std::string fault;  // empty when the call succeeds
  double tolerance = 1e-15;
};

inline Outcome pairs_near(ProbabilityPairs pairs, double tolerance = 1e-15) {
  return Outcome{std::move(pairs), "", tolerance};
}
inline Outcome exact_pairs(ProbabilityPairs pairs) { return Outcome{std::move(pairs), "", 0.0}; }
inline Outcome fault(std::string text) { return Outcome{{}, std::move(text), 0.0}; }

inline void expect_value(double actual, double expected, double tolerance) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else if (tolerance == 0.0 || std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, tolerance);
  }
}

inline void expect_outcome(const Expected<ProbabilityPairs>& actual, const Outcome& expected) {
  if (!expected.fault.empty()) {
    ASSERT_FALSE(actual.ok()) << "expected the fault: " << expected.fault;
    EXPECT_EQ(actual.error(), expected.fault);
    return;
  }
  ASSERT_TRUE(actual.ok()) << actual.error();
  ASSERT_EQ(actual->size(), expected.pairs.size());
  for (std::size_t i = 0; i < expected.pairs.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    expect_value((*actual)[i].first, expected.pairs[i].first, expected.tolerance);
    expect_value((*actual)[i].second, expected.pairs[i].second, expected.tolerance);
  }
}

// Reference formulas written independently of the scorer: the logistic
// function 1 / (1 + exp(-z)) and the softmax probability of class k.
inline ProbabilityPair logistic(double z) {
  const double p = 1.0 / (1.0 + std::exp(-z));
  return {1.0 - p, p};
}

inline double softmax_at(const std::vector<double>& s, std::size_t k) {
  double total = 0.0;
  for (double x : s) total += std::exp(x - s[k]);
  return 1.0 / total;
}

inline ProbabilityPair softmax_first_two(const std::vector<double>& s) {
  return {softmax_at(s, 0), softmax_at(s, 1)};
}

// predict_row must give, row by row, what predict_proba gives for the whole
// matrix: the same pairs to the bit, or, where the matrix call faults, the
// same fault at the first row that meets it.
template <class Model>
void expect_rows_agree(const Model& model, const CsrMatrix& matrix) {
  const Expected<ProbabilityPairs> whole = predict_proba(model, matrix);
  for (std::size_t i = 0; i < matrix.rows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Expected<ProbabilityPair> row = predict_row(model, row_view(matrix, i), matrix.cols);
    if (!row.ok()) {
      ASSERT_FALSE(whole.ok()) << row.error();
      EXPECT_EQ(row.error(), whole.error());
      return;
    }
    if (whole.ok()) {
      EXPECT_EQ(std::memcmp(&row.value(), &(*whole)[i], sizeof(ProbabilityPair)), 0)
          << row->first << " " << row->second;
    }
  }
  EXPECT_TRUE(whole.ok()) << "no row meets the fault " << whole.error();
}

}  // namespace tarvo::test
