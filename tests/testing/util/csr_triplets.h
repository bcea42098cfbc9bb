// A sparse matrix written as (row, column, value) triplets in any order: the
// tests' way to state a matrix. The library's builders append canonical rows
// themselves (csr_append_row) and never need the sort.
#pragma once

#include <cstddef>
#include <vector>

#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct Triplet {
  std::size_t row;
  std::size_t col;
  double value;
};

// Builds the matrix from (row, column, value) triplets: every row index must
// be below `rows` and every column index below `cols` (otherwise an error
// naming the offending index), triplets are sorted by (row, column) and
// triplets at the same position are added together.
Expected<CsrMatrix> csr_from_triplets(std::size_t rows, std::size_t cols,
                                      std::vector<Triplet> triplets);

}  // namespace tarvo
