/*
 * Turns one text and its lowercase form into a fixed-length vector of numbers. The character pass
 * runs first, because its histogram feeds many of the ratios and also decides which pattern
 * scanners are worth running. Words and keywords are counted on the lowercase form, so both
 * arguments must come from the same text. The counts are then scaled by bytes, words or sentence
 * marks, with every divisor kept above zero, and stored at positions that match the name table.
 */
#include "features/custom_features.h"

#include <algorithm>
#include <cstdint>

#include "features/character_counts.h"
#include "features/keyword_automaton.h"
#include "features/pattern_scanners.h"
#include "features/word_counts.h"

namespace tarvo {

// The position of a name is the index written in compute_features, so the two must be reordered
// together.
const std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "html_tag_ratio",
    "base64_ratio",
    "uppercase_ratio",
    "exclamation_ratio",
    "question_ratio",
    "pharma_keyword_count",
    "financial_keyword_count",
    "avg_word_length",
    "punctuation_ratio",
    "charset_keyword_count",
    "first_line_uppercase_ratio",
    "has_first_line",
    "reply_marker",
    "mixed_ascii",
    "html_entity_ratio",
    "zero_width_count",
    "leet_char_ratio",
    "char_run_ratio",
    "digit_ratio",
    "words_per_sentence",
    "marketing_keyword_count",
    "dollar_percent",
    "url_per_100_words",
    "short_link_per_100_words",
    "urgency_per_100_words",
    "phishing_phrase_count",
    "no_lowercase_word_ratio",
    "repeated_punct_count",
    "mailing_list",
};

namespace {

double as_double(std::uint64_t n) { return static_cast<double>(n); }

// A zero means either no match or a scanner that was skipped.
struct PatternCounts {
  std::size_t html_tags = 0;
  std::size_t base64_bytes = 0;
  std::size_t html_entities = 0;
  std::size_t urls = 0;
  std::size_t repeated_punctuation = 0;
};

// A scanner only runs when the bytes its matches need occur at all; most mails
// lack several of them.
PatternCounts count_patterns(std::string_view text, const CharacterCounts& chars) {
  auto has = [&](char c) { return chars.ascii[static_cast<unsigned char>(c)] != 0; };
  PatternCounts patterns;
  if (has('<') && has('>')) patterns.html_tags = count_html_tags(text);
  if (text.size() >= 20) patterns.base64_bytes = base64_match_bytes(text);
  if (has('&') && has(';')) patterns.html_entities = count_html_entities(text);
  if (has('.') || has(':')) patterns.urls = count_urls(text);
  // The two marks are added together, so "?!" passes this test as well as "!!".
  if (ascii_count(chars, "!?") >= 2) {
    patterns.repeated_punctuation = count_repeated_punctuation(text);
  }
  return patterns;
}

}  // namespace

FeatureVector compute_features(std::string_view text, std::string_view lowered) {
  const CharacterCounts chars = count_characters(text);
  const PatternCounts patterns = count_patterns(text, chars);
  const WordCounts words = count_words(lowered);
  const KeywordTableCounts keywords = count_keyword_tables(lowered);
  // The automaton keeps one bit per keyword, so a keyword repeated ten times still counts once.
  auto keyword_count = [&](KeywordTable table) { return as_double(table_count(keywords, table)); };

  // This is a length in bytes while most numerators count characters: a lone "É" is one uppercase
  // character in two bytes, giving 0.5.
  const double n_text = as_double(std::max<std::uint64_t>(text.size(), 1));
  const double n_words = as_double(std::max<std::uint64_t>(words.words, 1));
  // Each mark counts separately: "Wait..." yields 4, and a text without marks yields 1.
  const double sentences = 1.0 + as_double(ascii_count(chars, ".!?"));
  const std::uint64_t ascii_chars = ascii_count_range(chars, '\0', '\x7f');

  FeatureVector f{};
  f[0] = as_double(patterns.html_tags) / n_text;
  f[1] = as_double(patterns.base64_bytes) / n_text;
  f[2] = as_double(uppercase_count(chars)) / n_text;
  f[3] = as_double(ascii_count(chars, "!")) / n_text;
  f[4] = as_double(ascii_count(chars, "?")) / n_text;
  f[5] = keyword_count(KeywordTable::Pharma);
  f[6] = keyword_count(KeywordTable::Financial);
  f[7] = words.words == 0 ? 0.0 : as_double(words.word_bytes) / as_double(words.words);
  f[8] = as_double(ascii_punctuation_count(chars)) / n_text;
  f[9] = keyword_count(KeywordTable::Charset);
  // The first line is empty for an empty text and also for one that starts with LF or CRLF; both
  // features are then 0.
  f[10] = chars.first_line_bytes == 0
              ? 0.0
              : as_double(chars.first_line_uppercase) / as_double(chars.first_line_bytes);
  f[11] = chars.first_line_bytes == 0 ? 0.0 : 1.0;
  f[12] = keyword_count(KeywordTable::ReplyMarker) > 0 ? 1.0 : 0.0;
  // Needs both kinds of character: "é" alone gives 0, "é!" gives 1.
  f[13] = ascii_chars > 0 && chars.non_ascii > 0 ? 1.0 : 0.0;
  f[14] = as_double(patterns.html_entities) / n_text;
  f[15] = as_double(chars.zero_width);
  f[16] = as_double(ascii_count(chars, "@34710")) / n_text;
  f[17] = as_double(chars.long_runs) / n_text;
  f[18] = as_double(numeric_count(chars)) / n_text;
  f[19] = as_double(words.words) / sentences;
  f[20] = keyword_count(KeywordTable::Marketing);
  f[21] = as_double(ascii_count(chars, "$")) / n_text * 100.0;
  // With no words the divisor is 1, so three URLs give 300.
  f[22] = as_double(patterns.urls) / n_words * 100.0;
  f[23] = keyword_count(KeywordTable::ShortLink) / n_words * 100.0;
  f[24] = keyword_count(KeywordTable::Urgency) / n_words * 100.0;
  f[25] = keyword_count(KeywordTable::Phishing);
  f[26] = as_double(words.caseless_words) / n_words;
  f[27] = as_double(patterns.repeated_punctuation);
  f[28] = keyword_count(KeywordTable::MailingList) > 0 ? 1.0 : 0.0;
  return f;
}

}  // namespace tarvo
