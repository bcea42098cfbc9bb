#include "ensemble/stack_matrices.h"

#include <string>

namespace tarvo {

CsrMatrix append_feature_columns(const CsrMatrix& tfidf,
                                 const std::vector<FeatureVector>& scaled) {
  const std::size_t feature_count = scaled.empty() ? 0 : scaled.front().size();
  CsrMatrix m;
  m.cols = tfidf.cols + feature_count;
  m.row_ptr.reserve(tfidf.rows + 1);
  const std::size_t total = stored_entries(tfidf) + tfidf.rows * feature_count;
  m.col_index.reserve(total);
  m.values.reserve(total);

  std::size_t feature_columns[kFeatureCount];
  for (std::size_t j = 0; j < kFeatureCount; ++j) feature_columns[j] = tfidf.cols + j;
  for (std::size_t r = 0; r < tfidf.rows; ++r) {
    const RowView row = row_view(tfidf, r);
    m.col_index.insert(m.col_index.end(), row.cols, row.cols + row.size);
    m.values.insert(m.values.end(), row.values, row.values + row.size);
    csr_append_row(m, feature_columns, scaled[r].data(), scaled[r].size());
  }
  return m;
}

std::vector<double> meta_feature_row(const std::array<ProbabilityPair, 4>& base,
                                     const FeatureVector& features) {
  std::vector<double> row;
  row.reserve(kMetaWidth);
  for (const ProbabilityPair& pair : base) {
    row.push_back(pair.first);
    row.push_back(pair.second);
  }
  row.insert(row.end(), features.begin(), features.end());
  return row;
}

Expected<CsrMatrix> dense_rows_to_matrix(const std::vector<std::vector<double>>& rows) {
  CsrMatrix m;
  m.cols = rows.empty() ? 0 : rows.front().size();
  m.row_ptr.reserve(rows.size() + 1);
  for (const std::vector<double>& row : rows) {
    if (row.size() > m.cols) {
      return make_error("meta-feature row of " + std::to_string(row.size()) +
                        " values is wider than the matrix's " + std::to_string(m.cols) +
                        " columns");
    }
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (row[j] != 0.0) {  // true for NaN: NaN is stored
        m.col_index.push_back(j);
        m.values.push_back(row[j]);
      }
    }
    m.row_ptr.push_back(m.col_index.size());
    ++m.rows;
  }
  return m;
}

}  // namespace tarvo
