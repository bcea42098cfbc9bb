/*
 * Picks one of three scaling formulas from a scaler's type text and the arrays it carries, checks
 * that those arrays are long enough, and applies the formula to a feature vector. The check and
 * the arithmetic both go through scaling_rule, so they agree on which arrays are read. The
 * arithmetic itself tests no lengths, so scaler_limit_fault has to pass first for the same count.
 */
#include "ensemble/feature_scaling.h"

namespace tarvo {

ScalingRule scaling_rule(const FeatureScaler& scaler) {
  if (scaler.scaler_type == "standard" && scaler.scaler_mean && scaler.scaler_scale) {
    return ScalingRule::Standard;
  }
  if (scaler.scaler_type == "minmax" && scaler.scaler_min && scaler.scaler_scale) {
    return ScalingRule::MinMax;
  }
  return ScalingRule::Unchanged;
}

std::optional<std::string> scaler_limit_fault(const FeatureScaler& scaler,
                                              std::size_t feature_count) {
  // Only a shortage counts: with 10 features, 9 entries give a message, while 12 pass and the last
  // two are never read.
  auto too_short = [&](const char* name,
                       const DoubleArray& values) -> std::optional<std::string> {
    if (values.size() >= feature_count) return std::nullopt;
    return std::string(name) + " has " + std::to_string(values.size()) +
           " entries, the features need " + std::to_string(feature_count);
  };
  switch (scaling_rule(scaler)) {
    case ScalingRule::Standard:
      // The rule guarantees both arrays exist, so dereferencing is valid. When both are short,
      // only the first is reported.
      if (auto fault = too_short("scaler_mean", *scaler.scaler_mean)) return fault;
      return too_short("scaler_scale", *scaler.scaler_scale);
    case ScalingRule::MinMax:
      if (auto fault = too_short("scaler_min", *scaler.scaler_min)) return fault;
      return too_short("scaler_scale", *scaler.scaler_scale);
    case ScalingRule::Unchanged:
      break;
  }
  return std::nullopt;
}

void scale_features(const FeatureScaler& scaler, const double* x, double* y, std::size_t n) {
  switch (scaling_rule(scaler)) {
    case ScalingRule::Standard: {
      const double* mean = scaler.scaler_mean->data();
      const double* scale = scaler.scaler_scale->data();
      // For x = 5, mean 3 and scale 4 this gives 0.5.
      for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean[i]) / scale[i];
      return;
    }
    case ScalingRule::MinMax: {
      const double* min = scaler.scaler_min->data();
      const double* scale = scaler.scaler_scale->data();
      // Here the scale multiplies: x = 5, min 1 and scale 0.25 give 1.0.
      for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - min[i]) * scale[i];
      return;
    }
    case ScalingRule::Unchanged:
      break;
  }
  // Unscaled values are still copied, so y is filled under every rule.
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i];
}

}  // namespace tarvo
