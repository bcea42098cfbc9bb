// Structured field values (Content-Type, Content-Disposition) split into a
// main value and parameters, as tarvo_tools/mime_headers.parse_value splits
// them: pieces between semicolons outside quotes, parameter names trimmed
// and lowercased, the first plain occurrence of a name kept, RFC 2231
// sections joined in order and winning over the plain form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::mime {

struct Section {
  long number;   // -1 when the name has no section number
  bool encoded;  // the name ends with '*': percent-encoded, maybe with a charset
  std::string text;
};

struct StructuredValue {
  std::string main;  // trimmed, case kept
  std::vector<std::pair<std::string, std::string>> plain;
  std::vector<std::pair<std::string, std::vector<Section>>> extended;
};

// `value` is the field's unfolded text (UTF-8).
StructuredValue parse_structured(std::string_view value);

// The value of parameter `name` (lowercase), nullopt in `value` when it is
// not there. false when the value's charset is left to Python.
[[nodiscard]] bool parameter_value(const StructuredValue& structured, std::string_view name,
                                   std::optional<std::string>& value);

}  // namespace tarvo::mime
