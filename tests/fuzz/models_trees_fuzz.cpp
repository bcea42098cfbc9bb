// libFuzzer target for boosted-tree loading and scoring.
//
// The first 16 bytes pick the values of a two-row, eight-column matrix (each
// byte one value out of a table with zeros of both signs, NaN and negative
// numbers); the rest is an XGBoostModel file. Besides the sanitizers' checks:
// a tree that fails to convert gives a known reader message, and a model that
// loads scores every row, each tree giving exactly what a plain recursive
// walk by ids gives. The walk warnings go to file descriptor 2: run with
// -close_fd_mask=2 to keep them out of the fuzzer's log.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modelfile/record_decoder.h"
#include "models/xgboost/xgboost_model.h"

namespace {

constexpr std::size_t kRows = 2;
constexpr std::size_t kColumns = 8;

bool known_tree_text(const std::string& text) {
  static constexpr std::string_view kPrefix = "Failed to deserialize tree: ";
  static constexpr std::string_view kForms[] = {"invalid type: ", "invalid value: ",
                                                "invalid length ", "missing field `nodeid`"};
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (std::string_view form : kForms) {
    if (text.compare(kPrefix.size(), form.size(), form) == 0) return true;
  }
  return false;
}

double walk_by_ids(const tarvo::TreeNode& node, const double* row) {
  if (node.leaf) return *node.leaf;
  if (!node.split || !node.split_condition) return 0.0;
  const std::uint64_t idx = tarvo::feature_index(*node.split);
  const double value = idx < kColumns ? row[idx] : 0.0;
  const std::optional<std::uint64_t> target =
      value == 0.0 ? (node.missing ? node.missing : node.yes)
                   : (value < *node.split_condition ? node.yes : node.no);
  if (!target) return 0.0;
  for (const tarvo::TreeNode& child : node.children) {
    if (child.nodeid == *target) return walk_by_ids(child, row);
  }
  return 0.0;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kRows * kColumns) return 0;
  static const double kValues[] = {0.0, -0.0, 0.5, -0.5, 1.0, -2.0, 0.25,
                                   std::numeric_limits<double>::quiet_NaN()};
  double rows[kRows][kColumns];
  tarvo::CsrMatrix matrix;
  matrix.cols = kColumns;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<std::size_t> cols;
    std::vector<double> values;
    for (std::size_t c = 0; c < kColumns; ++c) {
      const std::uint8_t byte = data[r * kColumns + c];
      rows[r][c] = (byte & 0x80) ? 0.0 : kValues[byte % 8];  // high bit: not stored
      if (!(byte & 0x80)) {
        cols.push_back(c);
        values.push_back(rows[r][c]);
      }
    }
    tarvo::csr_append_row(matrix, cols.data(), values.data(), cols.size());
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + kRows * kColumns,
                               size - kRows * kColumns);
  tarvo::Expected<tarvo::XGBoostModel> record = tarvo::decode_xgboost_model(bytes);
  if (!record) return 0;
  tarvo::Expected<tarvo::PreparedXGBoostModel> model =
      tarvo::prepare_trees(std::move(record).value());
  if (!model) {
    if (!known_tree_text(model.error())) __builtin_trap();
    return 0;
  }
  const auto pairs = tarvo::predict_proba(*model, matrix);
  if (!pairs || pairs->size() != kRows) __builtin_trap();
  for (std::size_t t = 0; t < model->trees.size(); ++t) {
    for (std::size_t r = 0; r < kRows; ++r) {
      const double expected = walk_by_ids(model->trees[t], rows[r]);
      if (!same(tarvo::walk_tree(model->compiled[t], rows[r], kColumns, false), expected)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
