/*
 * Checks the two ways sparse matrices are built for the stacked models. Appending features to a
 * TF-IDF matrix stores each feature value, zeros included, in columns after the TF-IDF ones,
 * whereas converting dense rows drops zeros. The tests therefore compare the stored entries of a
 * row and not just the values it represents.
 */
#include "ensemble/stack_matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/util/csr_triplets.h"

namespace tarvo {
namespace {

struct Entry {
  std::size_t col;
  double value;
  // Plain == would call two NaNs different and 0.0 equal to -0.0. Here NaN matches NaN and the
  // sign has to agree too.
  bool operator==(const Entry& o) const {
    return col == o.col && (value == o.value || (std::isnan(value) && std::isnan(o.value))) &&
           std::signbit(value) == std::signbit(o.value);
  }
};

// Entries come back in stored order, so comparing the lists also checks the order of the columns.
std::vector<Entry> row_entries(const CsrMatrix& m, std::size_t r) {
  const RowView row = row_view(m, r);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < row.size; ++i) entries.push_back({row.cols[i], row.values[i]});
  return entries;
}

// A different first value marks where the feature block starts, so a block shifted by one column
// is noticed.
FeatureVector filled(double first, double rest) {
  FeatureVector v;
  v.fill(rest);
  v[0] = first;
  return v;
}

// With 5 TF-IDF columns, feature j lands in column 5 + j. The total is 2 stored TF-IDF entries
// plus a full set of features for each of the two rows.
TEST(AppendFeatureColumns, KeepsTfidfEntriesAndStoresEveryFeatureZerosIncluded) {
  // Row 0 holds an explicit 0.0 in the TF-IDF part; row 1 is empty.
  auto tfidf = csr_from_triplets(2, 5, {{0, 1, 0.5}, {0, 3, 0.0}});
  ASSERT_TRUE(tfidf.ok());
  const CsrMatrix m = append_feature_columns(*tfidf, {filled(-1.0, 0.0), filled(0.0, 2.0)});
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 5u + kFeatureCount);
  EXPECT_EQ(stored_entries(m), 2u + 2 * kFeatureCount);
  std::vector<Entry> row0 = {{1, 0.5}, {3, 0.0}, {5, -1.0}};
  for (std::size_t j = 1; j < kFeatureCount; ++j) row0.push_back({5 + j, 0.0});
  EXPECT_EQ(row_entries(m, 0), row0);
  std::vector<Entry> row1 = {{5, 0.0}};
  for (std::size_t j = 1; j < kFeatureCount; ++j) row1.push_back({5 + j, 2.0});
  EXPECT_EQ(row_entries(m, 1), row1);
}

// The width stays 7 without rows instead of growing by kFeatureCount, and the row pointer still
// has its single leading 0.
TEST(AppendFeatureColumns, NoRowsGiveNoFeatureColumns) {
  CsrMatrix empty;
  empty.cols = 7;
  const CsrMatrix m = append_feature_columns(empty, {});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 7u);
  EXPECT_EQ(m.row_ptr, std::vector<std::size_t>{0});
}

// NaN is unequal to zero and so is stored, while -0.0 equals 0.0 and is dropped. A row of zeros
// stays as an empty row, so later rows keep their index.
TEST(DenseRowsToMatrix, StoresEverythingButZerosOfEitherSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto m = dense_rows_to_matrix({{0.0, -0.0, 1.5, nan}, {0.0, 0.0, 0.0, 0.0}, {-2.0, 0, 0, 0}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows, 3u);
  EXPECT_EQ(m->cols, 4u);
  EXPECT_EQ(row_entries(*m, 0), (std::vector<Entry>{{2, 1.5}, {3, nan}}));
  EXPECT_TRUE(row_entries(*m, 1).empty());
  EXPECT_EQ(row_entries(*m, 2), (std::vector<Entry>{{0, -2.0}}));
}

// A second row longer than the first is an error. A shorter one is accepted, and its absent cells
// are simply not stored.
TEST(DenseRowsToMatrix, WidthIsTheFirstRowsLength) {
  auto none = dense_rows_to_matrix({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(none->cols, 0u);
  EXPECT_FALSE(dense_rows_to_matrix({{1.0}, {1.0, 2.0}}).ok());
  auto shorter = dense_rows_to_matrix({{1.0, 2.0}, {3.0}});
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(row_entries(*shorter, 1), (std::vector<Entry>{{0, 3.0}}));
}

}  // namespace
}  // namespace tarvo
