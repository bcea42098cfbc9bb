/*
 * Holds the keyword strings as compile-time arrays and hands them out as spans, picked by
 * enumerator. The arrays have different lengths, so one array of spans ties them together, and
 * both the lookup and the size check go through it. Nothing is built at run time, so no
 * initialization order matters.
 */
#include "features/keyword_tables.h"

namespace tarvo {
namespace {

constexpr std::string_view kPharma[] = {
    "viagra", "cialis", "pharmacy", "prescription", "pills",   "medication",
    "drug",   "xanax",  "valium",   "ambien",       "levitra", "phentermine",
};

constexpr std::string_view kFinancial[] = {
    "bank",     "credit",  "account", "password", "verify", "suspended",
    "urgent",   "wire",    "transfer", "lottery", "winner", "claim",
    "paypal",   "ebay",    "western union", "money gram",
};

constexpr std::string_view kCharset[] = {"utf-8", "iso-8859", "windows-1252", "base64"};

constexpr std::string_view kMarketing[] = {
    "urgent",    "limited",    "act now", "don't miss", "exclusive",
    "guaranteed", "amazing", "incredible", "you won",    "congratulations",
};

constexpr std::string_view kShortLink[] = {
    ".tk", ".ml", ".ga", ".cf", "bit.ly", "tinyurl", "goo.gl",
};

// Entries may contain one another: "act now" in a text also matches "now", adding two to this
// table's count.
constexpr std::string_view kUrgency[] = {
    "urgent", "immediately", "asap", "hurry",        "now",
    "quick",  "fast",        "limited time", "act now", "expires",
};

constexpr std::string_view kPhishing[] = {
    "you won",        "you've won",       "claim your",       "click here",
    "verify your account", "confirm your", "update your",     "suspended account",
    "unusual activity", "refund",         "tax refund",       "inheritance",
    "nigerian prince",
};

constexpr std::string_view kMailingList[] = {
    "list-id:",         "list-unsubscribe:", "mailing-list:", "x-mailing-list:",
    "x-beenthere:",     "precedence: list",  "precedence: bulk", "list-post:",
    "list-help:",       "list-subscribe:",   "x-loop:",       "x-mailinglist:",
};

constexpr std::string_view kReplyMarker[] = {"re:", "fwd:", "reply"};

// Position is the only link to KeywordTable, so the order here must follow the enumerators.
constexpr std::array<std::span<const std::string_view>, kKeywordTableCount> kTables = {
    kPharma, kFinancial, kCharset, kMarketing, kShortLink,
    kUrgency, kPhishing, kMailingList, kReplyMarker,
};

// Sums table sizes without merging repeats: "urgent" adds three, and the total is 87 against the
// limit of 128.
constexpr std::size_t entries_of_all_tables() {
  std::size_t entries = 0;
  for (std::span<const std::string_view> table : kTables) entries += table.size();
  return entries;
}
static_assert(entries_of_all_tables() <= kMaxKeywords,
              "the keyword tables outgrow the automaton's keyword sets");

}  // namespace

// The argument must be a declared enumerator, as it is used directly as an index. The span views
// static storage and stays valid.
std::span<const std::string_view> keyword_table(KeywordTable table) {
  return kTables[static_cast<std::size_t>(table)];
}

}  // namespace tarvo
