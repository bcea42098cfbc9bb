// Decoding of one model record from the bytes of its file (MessagePack, keyed
// or positional form). The error texts are part of the module's behaviour:
// they reach the user inside "Failed to deserialize {path}: {text}".
#pragma once

#include <string_view>

#include "modelfile/records.h"
#include "util/expected.h"

namespace tarvo {

Expected<TfidfModel> decode_tfidf_model(std::string_view bytes);
Expected<NaiveBayesModel> decode_naive_bayes_model(std::string_view bytes);
Expected<LogisticRegressionModel> decode_logistic_regression_model(std::string_view bytes);
Expected<LinearSVMModel> decode_linear_svm_model(std::string_view bytes);
Expected<XGBoostModel> decode_xgboost_model(std::string_view bytes);

}  // namespace tarvo
