// Unicode character properties the features and the tokenizer need.
//
// The data comes from generated tables (unicode_tables.cpp, written by
// tools/gen_unicode_tables.py from the Unicode Character Database) and is
// looked up through a two-level table: one flag word per code point.
#pragma once

#include <cstdint>

#include "text/unicode_tables.h"

namespace tarvo::unicode {

enum PropertyFlag : std::uint16_t {
  kWhiteSpace = 1u << 0,
  kAlphabetic = 1u << 1,
  kUppercase = 1u << 2,
  kLowercase = 1u << 3,
  kCased = 1u << 4,
  kCaseIgnorable = 1u << 5,
  kJoinControl = 1u << 6,
  kDecimalNumber = 1u << 7,   // general category Nd
  kLetterNumber = 1u << 8,    // Nl
  kOtherNumber = 1u << 9,     // No
  kNonspacingMark = 1u << 10, // Mn
  kSpacingMark = 1u << 11,    // Mc
  kEnclosingMark = 1u << 12,  // Me
  kConnectorPunctuation = 1u << 13,  // Pc
};

// The flags of one code point; 0 for values above U+10FFFF. Inline: the
// features and the tokenizer ask once per character.
inline std::uint16_t properties(char32_t cp) { return tables::record(cp).flags; }

inline bool has(char32_t cp, std::uint16_t flags) { return (properties(cp) & flags) != 0; }

// The word class of regex \w with Unicode semantics: Alphabetic, marks,
// Nd, Pc and Join_Control.
inline constexpr std::uint16_t kWordFlags = kAlphabetic | kNonspacingMark | kSpacingMark |
                                            kEnclosingMark | kDecimalNumber |
                                            kConnectorPunctuation | kJoinControl;

inline bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return has(cp, kWordFlags);
}

inline bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d);
  return has(cp, kWhiteSpace);
}

}  // namespace tarvo::unicode
