// The lowercase form of a text: the full Unicode lowercase mapping (one code
// point may become several) with the Final_Sigma rule for U+03A3, exactly as
// Python's str.lower(). ASCII runs take a fast path.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

std::string to_lowercase(std::string_view text);

// Same, appending to `out` (which is not cleared): lets callers reuse a buffer.
void append_lowercase(std::string& out, std::string_view text);

}  // namespace tarvo
