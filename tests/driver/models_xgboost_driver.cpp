// Scores a sparse matrix with the boosted-tree model of a model file.
//
//   models_xgboost_driver MODEL_FILE MATRIX_FILE
//
// MODEL_FILE holds the XGBoostModel record (MessagePack); MATRIX_FILE is a
// binary CSR matrix (csr_file.h). The model is decoded, its trees prepared
// and the matrix scored exactly as the ensemble does, so standard error
// receives the walk warnings and, for a one-row matrix, the trace.
//
// On success stdout receives 2 * rows little-endian f64 values, (first,
// second) per row, and the exit status is 0. A decoding, conversion or
// scoring error prints "ERROR: <text>" on stdout with status 1; unusable
// arguments or files give status 2.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "csr_file.h"
#include "driver_io.h"
#include "modelfile/record_decoder.h"
#include "models/xgboost/xgboost_model.h"

namespace {

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stdout, "%s%s\n", status == 1 ? "ERROR: " : "driver: ", text.c_str());
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail(2, "usage: models_xgboost_driver MODEL_FILE MATRIX_FILE");
  const std::string model_bytes = tarvo::driver::read_file(argv[1]);
  tarvo::Expected<tarvo::CsrMatrix> matrix =
      tarvo::driver::read_csr_file(tarvo::driver::read_file(argv[2]));
  if (!matrix) fail(2, matrix.error());

  tarvo::Expected<tarvo::XGBoostModel> record = tarvo::decode_xgboost_model(model_bytes);
  if (!record) fail(1, record.error());
  tarvo::Expected<tarvo::PreparedXGBoostModel> model =
      tarvo::prepare_trees(std::move(record).value());
  if (!model) fail(1, model.error());
  const auto pairs = tarvo::predict_proba(*model, *matrix);
  if (!pairs) fail(1, pairs.error());
  for (const tarvo::ProbabilityPair& pair : *pairs) {
    const double values[2] = {pair.first, pair.second};
    std::fwrite(values, sizeof(double), 2, stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
