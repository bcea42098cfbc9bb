// The few operations of Python's str that preparation's text goes through,
// over valid UTF-8: white space as str.isspace() and str.strip() see it,
// lengths and prefixes in code points.
//
// Every text here is UTF-8 this unit produced itself, so decoding needs no
// checks; the bytes that came from outside are checked before they get here.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo::mime {

// str.isspace() of one character: ASCII's six blanks and the four
// information separators, and Unicode's white space.
constexpr bool is_python_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The code point that starts at text[i] (a lead byte) and its length.
inline char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return length = 1, b0;
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(text[i + k] & 0x3F); };
  if (b0 < 0xE0) return length = 2, (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
  if (b0 < 0xF0) {
    return length = 3, (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  return length = 4, (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) |
                         (bits(2) << 6) | bits(3);
}

// str.rstrip()
inline std::string_view python_rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t lead = end - 1;
    while (lead > 0 && is_continuation_byte(text[lead])) --lead;
    std::size_t length = 0;
    if (!is_python_space(code_point_at(text, lead, length))) break;
    end = lead;
  }
  return text.substr(0, end);
}

// str.strip()
inline std::string_view python_strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_python_space(code_point_at(text, begin, length))) break;
    begin += length;
  }
  return python_rstrip(text.substr(begin));
}

// str.isspace(): not empty, and white space throughout.
inline bool python_isspace(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (!is_python_space(code_point_at(text, i, length))) return false;
    i += length;
  }
  return true;
}

// len(str)
inline std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !is_continuation_byte(c);
  return count;
}

// The bytes of text[:count] (all of them when the text is shorter).
inline std::size_t code_point_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation_byte(text[i])) {
      if (count == 0) return i;
      --count;
    }
  }
  return i;
}

}  // namespace tarvo::mime
