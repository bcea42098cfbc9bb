/*
 * Computes features for a single text, or for a batch by running the single-text function once per
 * index on the pool.
 */
#include "features/feature_batch.h"

#include <string>

#include "text/lowercase.h"
#include "util/worker_pool.h"

namespace tarvo {

FeatureVector features_of_text(std::string_view text) {
  const std::string lowered = to_lowercase(text);
  return compute_features(text, lowered);
}

std::vector<FeatureVector> features_of_texts(std::span<const std::string_view> texts) {
  // Sized beforehand, so each index writes its own element without locking.
  std::vector<FeatureVector> features(texts.size());
  parallel_for(features.size(), [&](std::size_t i) { features[i] = features_of_text(texts[i]); });
  return features;
}

}  // namespace tarvo
