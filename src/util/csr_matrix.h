// Compressed sparse row matrix of 64-bit floats.
//
// Every stage between the vectorizers and the classifiers speaks this type.
// Within a row the stored entries are in ascending column order with at most
// one entry per column; stored entries may hold 0.0 (an explicit zero is not
// the same as an absent entry: the tree model and the feature columns care).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

struct CsrMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::size_t> row_ptr{0};  // rows + 1 offsets into col_index/values
  std::vector<std::size_t> col_index;
  std::vector<double> values;
};

// The stored entries of one row, in column order.
struct RowView {
  const std::size_t* cols;
  const double* values;
  std::size_t size;
};

inline std::size_t stored_entries(const CsrMatrix& m) { return m.col_index.size(); }

inline RowView row_view(const CsrMatrix& m, std::size_t r) {
  const std::size_t begin = m.row_ptr[r];
  const std::size_t end = m.row_ptr[r + 1];
  return RowView{m.col_index.data() + begin, m.values.data() + begin, end - begin};
}

// Appends one row whose entries are already in strictly ascending column
// order and below m.cols; for builders that produce canonical rows
// themselves (vectorizers, feature columns).
void csr_append_row(CsrMatrix& m, const std::size_t* cols, const double* values,
                    std::size_t count);

}  // namespace tarvo
