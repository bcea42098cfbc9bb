// The binary sparse-matrix file the scoring drivers read.
//
// Little-endian: u64 rows, u64 cols, u64 nnz, then rows + 1 u64 row offsets,
// nnz u64 column indices and nnz f64 values, and nothing after. The header
// sizes are bounded by the file before anything is reserved; the offsets and
// columns are passed on unchecked, so that the scorers' own checks of a
// broken matrix are reachable from a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo::driver {

class CsrFileReader {
 public:
  explicit CsrFileReader(std::string_view bytes) : bytes_(bytes) {}

  // False when the file ends before the value.
  template <class T>
  bool next(T& value) {
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));  // the host is little-endian
    at_ += sizeof(T);
    return true;
  }

  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

inline Expected<CsrMatrix> read_csr_file(std::string_view bytes) {
  CsrFileReader in(bytes);
  CsrMatrix m;
  std::uint64_t rows = 0, cols = 0, nnz = 0;
  if (!in.next(rows) || !in.next(cols) || !in.next(nnz)) {
    return make_error("matrix file is cut short");
  }
  if (rows >= bytes.size() || nnz > bytes.size()) return make_error("matrix header too large");
  m.rows = rows;
  m.cols = cols;
  m.row_ptr.resize(rows + 1);
  m.col_index.resize(nnz);
  m.values.resize(nnz);
  for (auto& offset : m.row_ptr) {
    std::uint64_t v;
    if (!in.next(v)) return make_error("matrix file is cut short");
    offset = v;
  }
  for (auto& col : m.col_index) {
    std::uint64_t v;
    if (!in.next(v)) return make_error("matrix file is cut short");
    col = v;
  }
  for (auto& value : m.values) {
    if (!in.next(value)) return make_error("matrix file is cut short");
  }
  if (!in.at_end()) return make_error("trailing bytes after the matrix");
  return m;
}

}  // namespace tarvo::driver
