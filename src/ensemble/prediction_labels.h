// How the three prediction methods turn probability pairs into labels.
//
// Ties and NaN never make "spam": every rule asks a strict comparison that
// is false for NaN. The final label compares the two meta probabilities; a
// base model's label compares its spam probability with the fixed 0.5.
#pragma once

#include <string_view>

#include "models/probability_pair.h"

namespace tarvo {

inline constexpr std::string_view kCleanLabel = "clean";
inline constexpr std::string_view kSpamLabel = "spam";

struct LabelledProbability {
  std::string_view label;
  double probability;
};

// predict_batch: the chosen label with its own probability.
inline LabelledProbability chosen_label(const ProbabilityPair& meta) {
  if (meta.first < meta.second) return {kSpamLabel, meta.second};
  return {kCleanLabel, meta.first};
}

// predict_with_base_models, final prediction: the label with the spam probability.
inline LabelledProbability final_prediction(const ProbabilityPair& meta) {
  return {meta.second > meta.first ? kSpamLabel : kCleanLabel, meta.second};
}

// predict_with_base_models, one base model: spam when strictly above 0.5.
inline LabelledProbability base_prediction(const ProbabilityPair& base) {
  return {base.second > 0.5 ? kSpamLabel : kCleanLabel, base.second};
}

}  // namespace tarvo
