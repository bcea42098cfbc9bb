// Column of a split feature name in the XGBoost dump ("f123" -> 123).
//
// Names that do not parse map to column 0 rather than failing: a model whose
// features carry other names still scores, it just reads the first column.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvo {

// Every leading lowercase 'f' is dropped; the rest must be an unsigned 64-bit
// decimal with at most one leading '+' and nothing else. Anything else (empty,
// a lone sign, '-', spaces, dots, letters, overflow) gives 0.
std::uint64_t feature_index(std::string_view name);

}  // namespace tarvo
