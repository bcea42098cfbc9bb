/*
 * Turns unordered triplets into compressed rows. Every index is checked first, so an error returns
 * before any sorting or building. One cursor then runs once over the sorted list while the rows
 * are filled in order.
 */
#include "testing/util/csr_triplets.h"

#include <algorithm>
#include <string>

namespace tarvo {

Expected<CsrMatrix> csr_from_triplets(std::size_t rows, std::size_t cols,
                                      std::vector<Triplet> triplets) {
  for (const Triplet& t : triplets) {
    if (t.row >= rows) {
      return make_error("sparse matrix: row index " + std::to_string(t.row) +
                        " is not below the row count " + std::to_string(rows));
    }
    if (t.col >= cols) {
      return make_error("sparse matrix: column index " + std::to_string(t.col) +
                        " is not below the column count " + std::to_string(cols));
    }
  }
  // Stable, so that duplicates are summed in the order they were given.
  std::stable_sort(triplets.begin(), triplets.end(), [](const Triplet& a, const Triplet& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });

  CsrMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.row_ptr.assign(rows + 1, 0);
  m.col_index.reserve(triplets.size());
  m.values.reserve(triplets.size());
  std::size_t i = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    while (i < triplets.size() && triplets[i].row == r) {
      const std::size_t col = triplets[i].col;
      double sum = triplets[i].value;
      ++i;
      // Entries (0, 1, 2.0) and (0, 1, 0.5) become a single 2.5; a sum of 0.0 is still stored.
      while (i < triplets.size() && triplets[i].row == r && triplets[i].col == col) {
        sum += triplets[i].value;
        ++i;
      }
      m.col_index.push_back(col);
      m.values.push_back(sum);
    }
    // A row without triplets repeats the previous offset, which marks it as empty.
    m.row_ptr[r + 1] = m.col_index.size();
  }
  return m;
}

}  // namespace tarvo
