// The records stored in the nine model files, as plain values.
//
// Decoded by record_decoder.h and never changed afterwards. Loading checks
// encodings only: lengths are not compared with each other, so every scoring
// routine checks the limits it relies on as it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modelfile/document.h"

namespace tarvo {

using DoubleArray = std::vector<double>;
using DoubleRows = std::vector<std::vector<double>>;

struct TfidfModel {
  // Entries in stored order. A key may repeat; the later value then replaces
  // the earlier one, so the vocabulary size V is the number of distinct keys.
  std::vector<std::pair<std::string, std::uint64_t>> vocabulary;
  DoubleArray idf;
  std::uint64_t max_features = 0;
  bool sublinear_tf = false;
  std::string norm = "l2";
  std::optional<std::string> scaler_type;
  std::optional<DoubleArray> scaler_mean;
  std::optional<DoubleArray> scaler_scale;
  std::optional<DoubleArray> scaler_min;
};

struct NaiveBayesModel {
  DoubleRows feature_log_prob;
  DoubleArray class_log_prior;
  std::vector<std::string> classes;
};

struct LogisticRegressionModel {
  DoubleRows coef;
  DoubleArray intercept;
  std::vector<std::string> classes;
  std::optional<DoubleArray> scaler_mean;
  std::optional<DoubleArray> scaler_scale;
};

struct LinearSVMModel {
  DoubleRows coef;
  DoubleArray intercept;
  std::vector<std::string> classes;
};

struct XGBoostModel {
  std::vector<Document> trees;
  std::uint64_t n_estimators = 0;
  double learning_rate = 0.0;
  double base_score = 0.0;
  std::vector<std::string> classes;
};

}  // namespace tarvo
