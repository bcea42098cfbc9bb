/*
 * Reads a feature name as a column number, so "ff+12" gives 12 and "f1a" gives 0.
 */
#include "models/xgboost/feature_index.h"

namespace tarvo {

std::uint64_t feature_index(std::string_view name) {
  std::size_t at = 0;
  while (at < name.size() && name[at] == 'f') ++at;
  if (at < name.size() && name[at] == '+') ++at;
  if (at == name.size()) return 0;  // nothing left, or a lone sign
  std::uint64_t index = 0;
  for (; at < name.size(); ++at) {
    const char c = name[at];
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently.
    if (index > (UINT64_MAX - digit) / 10) return 0;  // overflows 64 bits
    index = index * 10 + digit;
  }
  return index;
}

}  // namespace tarvo
