/*
 * Appends a row's entries first, then records their new total as its end offset; count 0 adds an
 * empty row.
 */
#include "util/csr_matrix.h"

namespace tarvo {

void csr_append_row(CsrMatrix& m, const std::size_t* cols, const double* values,
                    std::size_t count) {
  m.col_index.insert(m.col_index.end(), cols, cols + count);
  m.values.insert(m.values.end(), values, values + count);
  m.row_ptr.push_back(m.col_index.size());
  ++m.rows;
}

}  // namespace tarvo
