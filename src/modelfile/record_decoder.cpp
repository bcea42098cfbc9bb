// The five model records, declared field by field in positional order.
#include "modelfile/record_decoder.h"

#include "modelfile/record_schema.h"

namespace tarvo {

namespace {

using msgpack::defaulted;
using msgpack::optional;
using msgpack::RecordSchema;
using msgpack::required;

// The field table stores the addresses of these two defaults and copies from them while decoding,
// so they must live as long as the table.
const bool kSublinearTfDefault = false;
const std::string kNormDefault = "l2";

// Row order is part of the file format: it gives both array positions and integer keys, so moving
// a row changes how existing files are read. An array of 3 elements is enough: sublinear_tf
// becomes false, norm "l2" and the scaler members absent. A tenth element is an error.
const msgpack::Field<TfidfModel> kTfidfFields[] = {
    required<&TfidfModel::vocabulary>("vocabulary"),
    required<&TfidfModel::idf>("idf"),
    required<&TfidfModel::max_features>("max_features"),
    defaulted<&TfidfModel::sublinear_tf>("sublinear_tf", &kSublinearTfDefault),
    defaulted<&TfidfModel::norm>("norm", &kNormDefault),
    optional<&TfidfModel::scaler_type>("scaler_type"),
    optional<&TfidfModel::scaler_mean>("scaler_mean"),
    optional<&TfidfModel::scaler_scale>("scaler_scale"),
    optional<&TfidfModel::scaler_min>("scaler_min"),
};

// With all three required, an array must have exactly 3 elements; one with 2 fails with an invalid
// length of 2.
const msgpack::Field<NaiveBayesModel> kNaiveBayesFields[] = {
    required<&NaiveBayesModel::feature_log_prob>("feature_log_prob"),
    required<&NaiveBayesModel::class_log_prior>("class_log_prior"),
    required<&NaiveBayesModel::classes>("classes"),
};

// Arrays of 3 to 5 elements are accepted. With 4, scaler_mean is read and scaler_scale is reset.
const msgpack::Field<LogisticRegressionModel> kLogisticRegressionFields[] = {
    required<&LogisticRegressionModel::coef>("coef"),
    required<&LogisticRegressionModel::intercept>("intercept"),
    required<&LogisticRegressionModel::classes>("classes"),
    optional<&LogisticRegressionModel::scaler_mean>("scaler_mean"),
    optional<&LogisticRegressionModel::scaler_scale>("scaler_scale"),
};

const msgpack::Field<LinearSVMModel> kLinearSVMFields[] = {
    required<&LinearSVMModel::coef>("coef"),
    required<&LinearSVMModel::intercept>("intercept"),
    required<&LinearSVMModel::classes>("classes"),
};

// In a map the entries may come in any order, but the first missing field is reported in table
// order: without trees and classes, the error names trees.
const msgpack::Field<XGBoostModel> kXGBoostFields[] = {
    required<&XGBoostModel::trees>("trees"),
    required<&XGBoostModel::n_estimators>("n_estimators"),
    required<&XGBoostModel::learning_rate>("learning_rate"),
    required<&XGBoostModel::base_score>("base_score"),
    required<&XGBoostModel::classes>("classes"),
};

}  // namespace

// The record name here serves error texts, not lookup: an array of 2 elements is reported against
// "struct TfidfModel with 9 elements", where 9 comes from the table's size.
Expected<TfidfModel> decode_tfidf_model(std::string_view bytes) {
  return msgpack::decode_record(bytes, RecordSchema<TfidfModel>{"TfidfModel", kTfidfFields});
}

Expected<NaiveBayesModel> decode_naive_bayes_model(std::string_view bytes) {
  return msgpack::decode_record(
      bytes, RecordSchema<NaiveBayesModel>{"NaiveBayesModel", kNaiveBayesFields});
}

Expected<LogisticRegressionModel> decode_logistic_regression_model(std::string_view bytes) {
  return msgpack::decode_record(
      bytes, RecordSchema<LogisticRegressionModel>{"LogisticRegressionModel",
                                                   kLogisticRegressionFields});
}

Expected<LinearSVMModel> decode_linear_svm_model(std::string_view bytes) {
  return msgpack::decode_record(bytes,
                                RecordSchema<LinearSVMModel>{"LinearSVMModel", kLinearSVMFields});
}

Expected<XGBoostModel> decode_xgboost_model(std::string_view bytes) {
  return msgpack::decode_record(bytes,
                                RecordSchema<XGBoostModel>{"XGBoostModel", kXGBoostFields});
}

}  // namespace tarvo
