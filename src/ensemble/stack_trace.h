// The trace lines of a single-e-mail prediction: each base model's pair, the
// first custom features and the first meta-features. Written by the calling
// thread, after the tree model's own lines, with write_diagnostic_line.
#pragma once

#include <cstddef>
#include <string>

#include "models/probability_pair.h"

namespace tarvo {

// "DEBUG: Model {k} predictions: clean=0.250000, spam=0.750000"
std::string model_trace_line(std::size_t model_number, const ProbabilityPair& pair);

// "[1.0, 0.25, 1e-5]": shortest round-trip values, comma and space between.
std::string trace_value_list(const double* values, std::size_t count);

// "DEBUG: Custom features (first 10): [...]" with at most ten values.
std::string custom_features_trace_line(const double* features, std::size_t count);

// "DEBUG: Full meta-features (first 16): [...]" with at most sixteen values.
std::string meta_features_trace_line(const double* row, std::size_t count);

}  // namespace tarvo
