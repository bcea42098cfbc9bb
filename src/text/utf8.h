// UTF-8 decoding over (pointer, length) views.
//
// Texts handed over by Python are valid UTF-8, but the core is also fed raw
// bytes by tests and fuzzers, so decoding never reads past the end: an
// invalid or truncated sequence yields U+FFFD and advances by one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at p (p < end) and advances p past it.
inline char32_t decode(const char*& p, const char* end) {
  const unsigned char b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  auto cont = [&](std::ptrdiff_t i) {
    return p + i < end && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::ptrdiff_t i) { return static_cast<char32_t>(p[i] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    p += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      p += 3;
      return cp;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) |
                  bits(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      p += 4;
      return cp;
    }
  }
  ++p;
  return kReplacement;
}

// Appends the UTF-8 form of cp (cp <= U+10FFFF, not a surrogate).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tarvo::utf8
