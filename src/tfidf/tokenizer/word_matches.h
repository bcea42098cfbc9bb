// Word matches: the maximal runs of at least two word characters of a text.
//
// A word character is one of the Unicode word class (Alphabetic, marks, Nd,
// Pc, Join_Control), so a run bounded by non-word characters on both sides is
// exactly what the regular expression \b\w{2,}\b finds, left to right. The
// scanner walks the UTF-8 bytes once with an ASCII fast path and decodes only
// non-ASCII sequences; runs are handed out as views into the text, so finding
// a word allocates nothing. Invalid UTF-8 decodes to U+FFFD, which is not a
// word character: it ends a run and never becomes part of one.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {

namespace word_matches_detail {

constexpr std::array<bool, 128> make_ascii_word_table() {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
  }
  return table;
}

inline constexpr std::array<bool, 128> kAsciiWord = make_ascii_word_table();

}  // namespace word_matches_detail

// Calls emit(std::string_view match) for every word match of `text` in order.
template <class Emit>
inline void for_each_word_match(std::string_view text, Emit&& emit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run_start = p;
  std::size_t run_chars = 0;  // characters (not bytes) in the current run
  while (p < end) {
    const char* const here = p;
    const unsigned char byte = static_cast<unsigned char>(*p);
    bool word;
    if (byte < 0x80) {
      word = word_matches_detail::kAsciiWord[byte];
      ++p;
    } else {
      word = unicode::is_word_char(utf8::decode(p, end));
    }
    if (word) {
      if (run_chars == 0) run_start = here;
      ++run_chars;
    } else {
      if (run_chars >= 2) emit(std::string_view(run_start, static_cast<std::size_t>(here - run_start)));
      run_chars = 0;
    }
  }
  if (run_chars >= 2) emit(std::string_view(run_start, static_cast<std::size_t>(end - run_start)));
}

}  // namespace tarvo
