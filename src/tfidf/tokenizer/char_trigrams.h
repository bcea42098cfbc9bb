// Character trigrams: every window of three consecutive code points.
//
// A trigram is handed out as one integer, the three code points packed
// 21 bits each (first in the high bits), so the vectorizer can look it up in
// an integer table without forming its bytes; unpack_trigram gives them back
// for the few callers that want the string. Every character takes part,
// white space, punctuation and NUL included. Invalid UTF-8 decodes to U+FFFD
// one byte at a time, so the trigram of such bytes spells U+FFFD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace tarvo {

inline constexpr unsigned kTrigramBitsPerCodePoint = 21;
inline constexpr std::uint64_t kTrigramKeyMask = (std::uint64_t{1} << 63) - 1;

inline std::uint64_t pack_trigram(char32_t a, char32_t b, char32_t c) {
  return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | std::uint64_t{c};
}

inline std::array<char32_t, 3> unpack_trigram(std::uint64_t key) {
  constexpr std::uint64_t kCodePointMask = (std::uint64_t{1} << kTrigramBitsPerCodePoint) - 1;
  return {static_cast<char32_t>(key >> 42), static_cast<char32_t>((key >> 21) & kCodePointMask),
          static_cast<char32_t>(key & kCodePointMask)};
}

// Appends the UTF-8 form of a packed trigram to `out`.
inline void append_trigram(std::string& out, std::uint64_t key) {
  for (char32_t cp : unpack_trigram(key)) utf8::append(out, cp);
}

// Calls emit(std::uint64_t key) for every trigram of `text` in order.
template <class Emit>
inline void for_each_char_trigram(std::string_view text, Emit&& emit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::uint64_t window = 0;
  std::size_t seen = 0;
  while (p < end) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    char32_t cp;
    if (byte < 0x80) {
      cp = byte;
      ++p;
    } else {
      cp = utf8::decode(p, end);
    }
    window = ((window << kTrigramBitsPerCodePoint) | cp) & kTrigramKeyMask;
    if (++seen >= 3) emit(window);
  }
}

}  // namespace tarvo
