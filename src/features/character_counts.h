// Character statistics of the raw text T, gathered in one decoding pass.
//
// ASCII characters are only tallied in a histogram (one increment per byte);
// the ASCII classes the features need (uppercase, digits, punctuation, ...)
// are sums over it afterwards, so the hot loop has no class tests. Non-ASCII
// characters are decoded and looked up in the Unicode tables. Runs of equal
// characters are tracked while decoding, without a code-point buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvo {

struct CharacterCounts {
  std::array<std::uint64_t, 128> ascii{};  // occurrences of each ASCII character
  std::uint64_t non_ascii = 0;             // an invalid UTF-8 byte counts as one (U+FFFD)
  std::uint64_t non_ascii_uppercase = 0;   // derived property Uppercase
  std::uint64_t non_ascii_numeric = 0;     // general category Nd, Nl or No
  std::uint64_t zero_width = 0;            // U+200B, U+200C, U+200D, U+FEFF
  std::uint64_t long_runs = 0;             // maximal runs of 3 or more equal characters
  // The first line: the text before the first LF, without a CR right before
  // that LF; the whole text when there is no LF.
  std::uint64_t first_line_bytes = 0;
  std::uint64_t first_line_uppercase = 0;
};

CharacterCounts count_characters(std::string_view text);

// Sum of the ASCII histogram over the characters of `set`.
std::uint64_t ascii_count(const CharacterCounts& counts, std::string_view set);
std::uint64_t ascii_count_range(const CharacterCounts& counts, char first, char last);

std::uint64_t uppercase_count(const CharacterCounts& counts);
std::uint64_t numeric_count(const CharacterCounts& counts);
// The 32 characters U+0021-U+002F, U+003A-U+0040, U+005B-U+0060, U+007B-U+007E.
std::uint64_t ascii_punctuation_count(const CharacterCounts& counts);

}  // namespace tarvo
