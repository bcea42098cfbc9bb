// The features of raw texts, as the module's feature functions give them:
// each text lowercased, then measured. A batch is spread over the worker
// pool; its results keep the order of the texts.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "features/custom_features.h"

namespace tarvo {

FeatureVector features_of_text(std::string_view text);

// Throws std::bad_alloc when memory runs out, on whichever thread it did.
std::vector<FeatureVector> features_of_texts(std::span<const std::string_view> texts);

}  // namespace tarvo
