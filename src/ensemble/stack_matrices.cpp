/*
 * Builds sparse rows for the base classifiers and the meta-classifier by appending entries in
 * ascending column order. For a base model, the scaled features follow the TF-IDF columns; for the
 * meta-classifier, a dense row of probability pairs and raw features is laid out first and its
 * zeros are then dropped. Each finished row is closed by pushing the current entry count to
 * row_ptr, so a row's entries must all be appended before that push.
 */
#include "ensemble/stack_matrices.h"

#include <algorithm>
#include <string>

namespace tarvo {

CsrMatrix append_feature_columns(const CsrMatrix& tfidf,
                                 const std::vector<FeatureVector>& scaled) {
  // The width comes from the first vector alone, and the loop reads scaled[r] for each TF-IDF row
  // without a length check.
  const std::size_t feature_count = scaled.empty() ? 0 : scaled.front().size();
  CsrMatrix m;
  m.cols = tfidf.cols + feature_count;
  m.row_ptr.reserve(tfidf.rows + 1);
  const std::size_t total = stored_entries(tfidf) + tfidf.rows * feature_count;
  m.col_index.reserve(total);
  m.values.reserve(total);

  for (std::size_t r = 0; r < tfidf.rows; ++r) {
    const RowView row = row_view(tfidf, r);
    m.col_index.insert(m.col_index.end(), row.cols, row.cols + row.size);
    m.values.insert(m.values.end(), row.values, row.values + row.size);
    // TF-IDF columns lie below tfidf.cols, so starting there keeps the row sorted: with 100
    // columns, feature 0 lands in column 100 and feature 2 in 102.
    append_feature_entries(tfidf.cols, scaled[r], m.col_index, m.values);
    m.row_ptr.push_back(m.col_index.size());
    ++m.rows;
  }
  return m;
}

void append_feature_entries(std::size_t first_column, const FeatureVector& scaled,
                            std::vector<std::size_t>& cols, std::vector<double>& values) {
  for (std::size_t j = 0; j < scaled.size(); ++j) {
    cols.push_back(first_column + j);
    values.push_back(scaled[j]);
  }
}

void append_nonzero_entries(const double* row, std::size_t n, std::vector<std::size_t>& cols,
                            std::vector<double>& values) {
  for (std::size_t j = 0; j < n; ++j) {
    if (row[j] != 0.0) {  // true for NaN: NaN is stored
      cols.push_back(j);
      values.push_back(row[j]);
    }
  }
}

MetaFeatureRow meta_feature_row(const std::array<ProbabilityPair, kBaseSlots>& base,
                                const FeatureVector& features) {
  MetaFeatureRow row;
  for (std::size_t k = 0; k < base.size(); ++k) {
    // Slot k fills columns 2k and 2k + 1, so slot 2 takes 4 and 5.
    row[2 * k] = base[k].first;
    row[2 * k + 1] = base[k].second;
  }
  // The features start right after the four pairs, at column 8, which must stay equal to 2 *
  // kBaseSlots.
  std::copy(features.begin(), features.end(), row.begin() + 8);
  return row;
}

Expected<CsrMatrix> dense_rows_to_matrix(const std::vector<std::vector<double>>& rows) {
  CsrMatrix m;
  m.cols = rows.empty() ? 0 : rows.front().size();
  m.row_ptr.reserve(rows.size() + 1);
  for (const std::vector<double>& row : rows) {
    // With a first row of 3 values, a later row of 5 is refused, while one of 2 is accepted and
    // its third column simply has no entry.
    if (row.size() > m.cols) {
      return make_error("meta-feature row of " + std::to_string(row.size()) +
                        " values is wider than the matrix's " + std::to_string(m.cols) +
                        " columns");
    }
    append_nonzero_entries(row.data(), row.size(), m.col_index, m.values);
    // An all-zero row adds no entries but still pushes an offset, so row numbers keep matching the
    // texts.
    m.row_ptr.push_back(m.col_index.size());
    ++m.rows;
  }
  return m;
}

}  // namespace tarvo
