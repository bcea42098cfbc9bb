// load_ensemble: the nine files of a model directory, in their fixed order.
#include <array>
#include <iterator>
#include <vector>
#include <string_view>
#include <utility>

#include "ensemble/ensemble.h"
#include "ensemble/fault_probe.h"
#include "ensemble/model_directory.h"
#include "ensemble/text_by_text_stack.h"
#include "modelfile/record_decoder.h"

namespace tarvo {

namespace {

// Moves the scaler fields out of the record; the vectorizer does not keep them.
FeatureScaler take_scaler(TfidfModel& model) {
  // Moving from an optional leaves it engaged around a moved-from value, so the four resets below
  // are what make the record's scaler fields read as absent afterwards.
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

  std::array<TfidfModel, kBaseSlots> tfidf;
  // Files load in a fixed order: TF-IDF records, slot classifiers, then the meta-classifier. The
  // first failure returns at once, so with several bad files the earliest in this order is the one
  // reported.
  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    auto record = load_model_file<TfidfModel>(path(kTfidfFiles[k]), decode_tfidf_model);
    if (!record) return std::move(record).take_error();
    tfidf[k] = std::move(*record);
  }
  Ensemble ensemble;
  // Scalers must leave the records before make_vectorizers takes them over below; after that the
  // array holds only moved-from records.
  for (std::size_t k = 0; k < kBaseSlots; ++k) ensemble.slots[k].scaler = take_scaler(tfidf[k]);

  // The index into kClassifierFiles is also the slot the record ends up in, so file 0 feeds slot 0
  // and so on; reordering one side alone would pair a classifier with another slot's vectorizer.
  auto naive_bayes =
      load_model_file<NaiveBayesModel>(path(kClassifierFiles[0]), decode_naive_bayes_model);
  if (!naive_bayes) return std::move(naive_bayes).take_error();
  auto logistic = load_model_file<LogisticRegressionModel>(path(kClassifierFiles[1]),
                                                           decode_logistic_regression_model);
  if (!logistic) return std::move(logistic).take_error();
  auto svm = load_model_file<LinearSVMModel>(path(kClassifierFiles[2]), decode_linear_svm_model);
  if (!svm) return std::move(svm).take_error();
  auto trees = load_model_file<XGBoostModel>(path(kClassifierFiles[3]), decode_xgboost_model);
  if (!trees) return std::move(trees).take_error();
  auto meta = load_model_file<LogisticRegressionModel>(path(kMetaFile),
                                                       decode_logistic_regression_model);
  if (!meta) return std::move(meta).take_error();

  // The three word-mode slots share one word index (a word of a text is
  // looked up once for all of them).
  constexpr std::array<TokenMode, kBaseSlots> kModes = {
      TokenMode::WordUnigrams, TokenMode::WordBigrams, TokenMode::CharTrigrams,
      TokenMode::WordUnigramsAndBigrams};
  // Move iterators hand the records over without copying their contents. Vectorizer k must come
  // from record k and mode k, because the loop below assigns by position.
  std::vector<TfidfVectorizer> vectorizers =
      make_vectorizers({std::make_move_iterator(tfidf.begin()), std::make_move_iterator(tfidf.end())},
                       kModes);
  // This runs after every file has been read, so a tree model that decodes but cannot be prepared
  // is reported only when no file failed to load.
  auto prepared = prepare_trees(std::move(*trees));
  if (!prepared) return std::move(prepared).take_error();

  for (std::size_t k = 0; k < kBaseSlots; ++k) {
    ensemble.slots[k].vectorizer = std::move(vectorizers[k]);
  }
  ensemble.slots[0].classifier = std::move(*naive_bayes);
  ensemble.slots[1].classifier = std::move(*logistic);
  ensemble.slots[2].classifier = std::move(*svm);
  ensemble.slots[3].classifier = std::move(*prepared);
  ensemble.meta_classifier = std::move(*meta);
  // The probe scores a full row through each linear classifier and reads the scalers and
  // vectorizers, so every slot and the meta-classifier must already be in place.
  ensemble.faultless = never_faults(ensemble);
  // The tree walk runs only for a faultless ensemble, so quiet implies faultless.
  ensemble.quiet = ensemble.faultless && trees_never_warn(slot_trees(ensemble));
  // run_stack goes text by text only for a quiet ensemble; for others the cache keeps its default
  // value.
  if (ensemble.quiet) ensemble.scratch_cache = make_text_scratch_cache();
  return ensemble;
}

}  // namespace tarvo
