// Scores a sparse matrix with one linear classifier read from a model file.
//
//   models_linear_driver MODEL_KIND MODEL_FILE MATRIX_FILE
//
// MODEL_KIND is naive_bayes, linear_svm or logistic_regression; MODEL_FILE
// holds the MessagePack record. MATRIX_FILE is a little-endian binary CSR
// matrix: u64 rows, u64 cols, u64 nnz, then rows + 1 u64 row offsets, nnz u64
// column indices and nnz f64 values. The offsets are passed on unchecked,
// so that the scorer's own checks are reachable.
//
// On success stdout receives 2 * rows little-endian f64 values, (first,
// second) per row, and the exit status is 0. A scoring fault prints its text
// to stderr with status 1; unusable arguments or files give status 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver_io.h"
#include "modelfile/record_decoder.h"
#include "models/logistic/logistic_regression.h"
#include "models/naive_bayes/naive_bayes.h"
#include "models/svm/linear_svm.h"

namespace {

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(status);
}

class MatrixReader {
 public:
  explicit MatrixReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  T next() {
    if (bytes_.size() - at_ < sizeof(T)) fail(2, "driver: matrix file is cut short");
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));  // the host is little-endian
    at_ += sizeof(T);
    return value;
  }

  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

tarvo::CsrMatrix read_matrix(const std::string& bytes) {
  MatrixReader in(bytes);
  tarvo::CsrMatrix m;
  m.rows = in.next<std::uint64_t>();
  m.cols = in.next<std::uint64_t>();
  const std::uint64_t nnz = in.next<std::uint64_t>();
  // Sizes are bounded by the file before anything is reserved.
  if (m.rows >= bytes.size() || nnz > bytes.size()) fail(2, "driver: matrix header too large");
  m.row_ptr.resize(m.rows + 1);
  for (auto& offset : m.row_ptr) offset = in.next<std::uint64_t>();
  m.col_index.resize(nnz);
  for (auto& col : m.col_index) col = in.next<std::uint64_t>();
  m.values.resize(nnz);
  for (auto& value : m.values) value = in.next<double>();
  if (!in.at_end()) fail(2, "driver: trailing bytes after the matrix");
  return m;
}

template <class Model>
void score(const tarvo::Expected<Model>& model, const tarvo::CsrMatrix& matrix) {
  if (!model) fail(2, "driver: cannot decode the model: " + model.error());
  const auto pairs = tarvo::predict_proba(*model, matrix);
  if (!pairs) fail(1, pairs.error());
  for (const tarvo::ProbabilityPair& pair : *pairs) {
    const double values[2] = {pair.first, pair.second};
    std::fwrite(values, sizeof(double), 2, stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail(2, "usage: models_linear_driver MODEL_KIND MODEL_FILE MATRIX_FILE");
  const std::string kind = argv[1];
  const std::string model_bytes = tarvo::driver::read_file(argv[2]);
  const tarvo::CsrMatrix matrix = read_matrix(tarvo::driver::read_file(argv[3]));
  if (kind == "naive_bayes") {
    score(tarvo::decode_naive_bayes_model(model_bytes), matrix);
  } else if (kind == "linear_svm") {
    score(tarvo::decode_linear_svm_model(model_bytes), matrix);
  } else if (kind == "logistic_regression") {
    score(tarvo::decode_logistic_regression_model(model_bytes), matrix);
  } else {
    fail(2, "driver: unknown model kind " + kind);
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
