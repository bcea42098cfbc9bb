// load_ensemble: the nine files of a model directory, in their fixed order.
#include <array>
#include <iterator>
#include <vector>
#include <string_view>
#include <utility>

#include "ensemble/ensemble.h"
#include "ensemble/fault_probe.h"
#include "ensemble/model_file.h"
#include "ensemble/text_by_text_stack.h"
#include "modelfile/record_decoder.h"

namespace tarvo {

namespace {

constexpr std::array<std::string_view, 4> kTfidfFiles = {
    "model1_tfidf.msgpack", "model2_tfidf.msgpack", "model3_tfidf.msgpack",
    "model4_tfidf.msgpack"};

// Moves the scaler fields out of the record; the vectorizer does not keep them.
FeatureScaler take_scaler(TfidfModel& model) {
  FeatureScaler scaler;
  if (model.scaler_type) scaler.scaler_type = std::move(*model.scaler_type);
  scaler.scaler_mean = std::move(model.scaler_mean);
  scaler.scaler_scale = std::move(model.scaler_scale);
  scaler.scaler_min = std::move(model.scaler_min);
  model.scaler_type.reset();
  model.scaler_mean.reset();
  model.scaler_scale.reset();
  model.scaler_min.reset();
  return scaler;
}

}  // namespace

Expected<Ensemble> load_ensemble(std::string_view model_dir) {
  auto path = [&](std::string_view file_name) { return join_model_path(model_dir, file_name); };

  std::array<TfidfModel, 4> tfidf;
  for (std::size_t k = 0; k < 4; ++k) {
    auto record = load_model_file<TfidfModel>(path(kTfidfFiles[k]), decode_tfidf_model);
    if (!record) return std::move(record).take_error();
    tfidf[k] = std::move(*record);
  }
  std::array<FeatureScaler, 4> scalers;
  for (std::size_t k = 0; k < 4; ++k) scalers[k] = take_scaler(tfidf[k]);

  auto naive_bayes =
      load_model_file<NaiveBayesModel>(path("model1.msgpack"), decode_naive_bayes_model);
  if (!naive_bayes) return std::move(naive_bayes).take_error();
  auto logistic = load_model_file<LogisticRegressionModel>(path("model2.msgpack"),
                                                           decode_logistic_regression_model);
  if (!logistic) return std::move(logistic).take_error();
  auto svm = load_model_file<LinearSVMModel>(path("model3.msgpack"), decode_linear_svm_model);
  if (!svm) return std::move(svm).take_error();
  auto trees = load_model_file<XGBoostModel>(path("model4.msgpack"), decode_xgboost_model);
  if (!trees) return std::move(trees).take_error();
  auto meta = load_model_file<LogisticRegressionModel>(path("meta_classifier.msgpack"),
                                                       decode_logistic_regression_model);
  if (!meta) return std::move(meta).take_error();

  // The three word-mode slots share one word index (a word of a text is
  // looked up once for all of them).
  constexpr std::array<TokenMode, 4> kModes = {TokenMode::WordUnigrams, TokenMode::WordBigrams,
                                               TokenMode::CharTrigrams,
                                               TokenMode::WordUnigramsAndBigrams};
  std::vector<TfidfVectorizer> vectorizers =
      make_vectorizers({std::make_move_iterator(tfidf.begin()), std::make_move_iterator(tfidf.end())},
                       kModes);
  auto prepared = prepare_trees(std::move(*trees));
  if (!prepared) return std::move(prepared).take_error();

  Ensemble ensemble{
      {std::move(vectorizers[0]), std::move(*naive_bayes), std::move(scalers[0])},
      {std::move(vectorizers[1]), std::move(*logistic), std::move(scalers[1])},
      {std::move(vectorizers[2]), std::move(*svm), std::move(scalers[2])},
      {std::move(vectorizers[3]), std::move(*prepared), std::move(scalers[3])},
      std::move(*meta),
  };
  ensemble.faultless = never_faults(ensemble);
  ensemble.quiet = ensemble.faultless && trees_never_warn(ensemble.slot4.classifier);
  if (ensemble.quiet) ensemble.scratch_cache = make_text_scratch_cache();
  return ensemble;
}

}  // namespace tarvo
