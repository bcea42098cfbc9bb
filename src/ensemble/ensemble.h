// The loaded ensemble and the stacked prediction over it.
//
// Four fixed base-model slots (1 naive Bayes over word unigrams, 2 logistic
// regression over word bigrams, 3 linear SVM over character trigrams,
// 4 boosted trees over unigrams and bigrams) and a logistic-regression
// meta-classifier. Immutable after load_ensemble (but for a cache of scratch
// memory); read without locks by the worker pool.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ensemble/base_slots.h"
#include "modelfile/records.h"
#include "models/logistic/logistic_regression.h"
#include "models/naive_bayes/naive_bayes.h"
#include "models/probability_pair.h"
#include "models/svm/linear_svm.h"
#include "models/xgboost/xgboost_model.h"
#include "tfidf/vectorizer/tfidf_vectorizer.h"
#include "util/expected.h"

namespace tarvo {

struct FeatureScaler {
  std::string scaler_type = "none";
  std::optional<DoubleArray> scaler_mean;
  std::optional<DoubleArray> scaler_scale;
  std::optional<DoubleArray> scaler_min;
};

// Slot k always holds alternative k (the slot fixes the classifier kind;
// load_ensemble fills them so).
using BaseClassifier =
    std::variant<NaiveBayesModel, LogisticRegressionModel, LinearSVMModel, PreparedXGBoostModel>;

struct BaseModelSlot {
  TfidfVectorizer vectorizer;
  BaseClassifier classifier;
  FeatureScaler scaler;
};

struct TextScratchCache;  // text_by_text_stack.h

struct Ensemble {
  std::array<BaseModelSlot, kBaseSlots> slots;
  LogisticRegressionModel meta_classifier;
  // Set by load_ensemble (fault_probe.h). faultless: no batch can meet an
  // internal fault, so a large batch may run in sub-batches. quiet: besides,
  // no tree walk can warn, so a batch may run text by text in any order.
  bool faultless = false;
  bool quiet = false;
  // The one part that changes after load: per-task scratch of text-by-text
  // runs kept between calls, taken and given back without locks, so that a
  // call of a few texts allocates nothing. Null: every task makes its own.
  std::shared_ptr<TextScratchCache> scratch_cache = nullptr;
};

// Reads the nine files of `model_dir` in order; the error text is the
// "Failed to open/read/deserialize ..." or "Failed to deserialize tree: ..."
// message, raised as RuntimeError by the binding.
Expected<Ensemble> load_ensemble(std::string_view model_dir);

// The boosted trees of slot 4.
inline const PreparedXGBoostModel& slot_trees(const Ensemble& ensemble) {
  return std::get<PreparedXGBoostModel>(ensemble.slots[3].classifier);
}

struct StackResult {
  std::array<ProbabilityPairs, kBaseSlots> base;  // slot 1..4, one pair per text
  ProbabilityPairs meta;
};

// The whole stacked prediction. The error is an internal fault (a loaded
// model breaking a limit), naming the model file and the limit; raised as
// ValueError by the binding. The texts are only read. When the ensemble
// cannot fault, a many-text batch runs text by text (quiet trees) or in
// sub-batches of a few megabytes, so the call's intermediate data stays
// bounded whatever the batch size; the pairs and diagnostic lines are always
// those of one whole run.
Expected<StackResult> run_stack(const Ensemble& ensemble,
                                std::span<const std::string_view> texts, bool trace);

}  // namespace tarvo
