// Placeholder until the feature extractor lands.
#include "features/custom_features.h"
namespace tarvo {
const std::array<std::string_view, kFeatureCount> kFeatureNames{};
FeatureVector compute_features(std::string_view, std::string_view) { return {}; }
}  // namespace tarvo
