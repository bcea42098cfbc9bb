// The fixed keyword tables the e-mail features test for.
//
// Every entry is a lowercase ASCII string that is looked for, as a plain byte
// substring, in the lowercase form of a text. A table contributes how many of
// its entries occur at least once; the same string may sit in several tables
// ("urgent", "act now", "you won") and then counts in each of them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tarvo {

enum class KeywordTable : std::size_t {
  Pharma,       // drug names
  Financial,    // banking and payment terms
  Charset,      // character-set and transfer-encoding names
  Marketing,    // sales language
  ShortLink,    // suspicious domain endings and link shorteners
  Urgency,      // pressure to act
  Phishing,     // phrases of credential and prize scams
  MailingList,  // list header names
  ReplyMarker,  // subject prefixes of replies and forwards
};

inline constexpr std::size_t kKeywordTableCount = 9;

// The entries of all tables together stay within this many (checked where the
// tables are defined), so a set of keywords fits a fixed-size bitset.
inline constexpr std::size_t kMaxKeywords = 128;

// The entries of one table, in their fixed order.
std::span<const std::string_view> keyword_table(KeywordTable table);

}  // namespace tarvo
