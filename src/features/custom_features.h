// The 29 hand-crafted e-mail features.
//
// compute_features looks at the raw text T and its lowercase form L (built by
// the caller with to_lowercase) and never fails. Index 0 is html_tag_ratio,
// index 28 mailing_list; see kFeatureNames.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarvo {

inline constexpr std::size_t kFeatureCount = 29;
using FeatureVector = std::array<double, kFeatureCount>;

extern const std::array<std::string_view, kFeatureCount> kFeatureNames;

FeatureVector compute_features(std::string_view text, std::string_view lowered);

}  // namespace tarvo
