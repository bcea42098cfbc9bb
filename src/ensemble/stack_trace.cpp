/*
 * Formats diagnostic text for one prediction and returns it as strings, leaving the writing to the
 * caller; both list lines share trace_value_list.
 */
#include "ensemble/stack_trace.h"

#include <algorithm>

#include "util/number_format.h"

namespace tarvo {

std::string model_trace_line(std::size_t model_number, const ProbabilityPair& pair) {
  return "DEBUG: Model " + std::to_string(model_number) +
         " predictions: clean=" + format_fixed6(pair.first) +
         ", spam=" + format_fixed6(pair.second);
}

std::string trace_value_list(const double* values, std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // The separator goes before every value but the first, so an empty list gives "[]".
    if (i > 0) text += ", ";
    text += format_shortest_debug(values[i]);
  }
  text += "]";
  return text;
}

std::string custom_features_trace_line(const double* features, std::size_t count) {
  return "DEBUG: Custom features (first 10): " +
         trace_value_list(features, std::min<std::size_t>(count, 10));
}

std::string meta_features_trace_line(const double* row, std::size_t count) {
  return "DEBUG: Full meta-features (first 16): " +
         trace_value_list(row, std::min<std::size_t>(count, 16));
}

}  // namespace tarvo
