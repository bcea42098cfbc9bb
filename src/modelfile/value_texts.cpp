/*
 * Builds the text of decoding errors in two layers. The found functions describe an offending
 * value, and the message functions join such a description, a count or a field name to fixed
 * wording. Input strings described by found_string pass through quoted(), so their control
 * characters cannot disturb the message. No state is shared, so call order does not matter.
 */
#include "modelfile/value_texts.h"

#include <cstdio>

#include "util/number_format.h"

namespace tarvo::texts {

std::string found_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string found_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

// Kept apart from found_integer because values above the signed 64-bit maximum would come out
// negative there.
std::string found_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string found_float(double value) {
  return "floating point `" + format_shortest_with_point(value) + "`";
}

std::string found_string(std::string_view utf8) { return "string " + quoted(utf8); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(std::uint64_t count, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(count) + ", expected ";
  s.append(expected);
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s.append(name).push_back('`');
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s.append(name).push_back('`');
  return s;
}

std::string quoted(std::string_view utf8) {
  std::string s = "\"";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the test below
    // 0x20, breaking multi-byte characters.
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          s += buf;
        } else if (c == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9f) {
          // C1 control characters U+0080..U+009F.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(utf8[i + 1]));
          s += buf;
          // Steps over the second byte, which would otherwise be appended alone as invalid UTF-8.
          ++i;
        } else {
          s.push_back(static_cast<char>(c));
        }
    }
  }
  s.push_back('"');
  return s;
}

}  // namespace tarvo::texts
