// The per-model scaling of the custom features before they join a base
// model's TF-IDF columns.
//
// A FeatureScaler comes with each TF-IDF file. "standard" subtracts a mean and
// divides by a scale, "minmax" subtracts a minimum and multiplies by a scale;
// anything else (including a needed array that is absent) leaves the values
// unchanged. The arithmetic is unguarded IEEE: a zero scale gives inf or NaN.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ensemble/ensemble.h"
#include "util/expected.h"

namespace tarvo {

enum class ScalingRule { Unchanged, Standard, MinMax };

// Which formula applies: decided by the exact type text and which arrays exist.
ScalingRule scaling_rule(const FeatureScaler& scaler);

// Whether every array the rule reads holds at least `feature_count` entries;
// otherwise "{array} has N entries, the features need M" (the model file name
// is added by the caller). Checked once per call, before any vector is scaled.
std::optional<std::string> scaler_limit_fault(const FeatureScaler& scaler,
                                              std::size_t feature_count);

// y = scaled x, n values. The arrays must have passed scaler_limit_fault for n.
void scale_features(const FeatureScaler& scaler, const double* x, double* y, std::size_t n);

}  // namespace tarvo
