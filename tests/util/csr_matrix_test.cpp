/*
 * Pins down the compressed row layout that csr_from_triplets and csr_append_row produce. Triplets
 * may come in any order, while rows are appended from first to last. Both routes must end in
 * identical arrays.
 */
#include "util/csr_matrix.h"

#include <gtest/gtest.h>

#include "testing/util/csr_triplets.h"

namespace tarvo {
namespace {

TEST(CsrMatrix, SortsByRowThenColumnAndSumsDuplicatesKeepingZeros) {
  // The two entries at (2, 1) merge into 1.5, and the 0.0 at (0, 1) stays stored. Row 1 has no
  // entries, so its start and end in row_ptr are both 3.
  auto m = csr_from_triplets(3, 5, {{2, 1, 1.0}, {0, 4, 2.0}, {0, 1, 0.0}, {2, 1, 0.5}, {0, 3, -1.0}});
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->rows, 3u);
  EXPECT_EQ(m->cols, 5u);
  EXPECT_EQ(m->row_ptr, (std::vector<std::size_t>{0, 3, 3, 4}));
  EXPECT_EQ(m->col_index, (std::vector<std::size_t>{1, 3, 4, 1}));
  EXPECT_EQ(m->values, (std::vector<double>{0.0, -1.0, 2.0, 1.5}));
  const RowView empty = row_view(*m, 1);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(stored_entries(*m), 4u);
}

TEST(CsrMatrix, EmptyShapes) {
  auto none = csr_from_triplets(0, 7, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(none->cols, 7u);
  EXPECT_EQ(none->row_ptr.size(), 1u);
}

TEST(CsrMatrix, RejectsIndicesOutsideTheShape) {
  // Indices are zero-based, so one equal to the dimension is the first that must be refused.
  EXPECT_FALSE(csr_from_triplets(2, 2, {{2, 0, 1.0}}).ok());
  auto bad_col = csr_from_triplets(2, 2, {{0, 2, 1.0}});
  ASSERT_FALSE(bad_col.ok());
  EXPECT_NE(bad_col.error().find("column index 2"), std::string::npos);
}

TEST(CsrMatrix, AppendRowsMatchesTripletBuild) {
  CsrMatrix m;
  // The column count is set by hand; the row count grows with each append.
  m.cols = 4;
  const std::size_t cols0[] = {0, 3};
  const double vals0[] = {1.0, 2.0};
  csr_append_row(m, cols0, vals0, 2);
  csr_append_row(m, nullptr, nullptr, 0);
  auto expected = csr_from_triplets(2, 4, {{0, 0, 1.0}, {0, 3, 2.0}});
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(m.rows, expected->rows);
  EXPECT_EQ(m.row_ptr, expected->row_ptr);
  EXPECT_EQ(m.col_index, expected->col_index);
  EXPECT_EQ(m.values, expected->values);
}

}  // namespace
}  // namespace tarvo
