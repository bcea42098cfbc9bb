// Hand-written scanners for the five fixed patterns the e-mail features count.
//
// Each scanner gives exactly what a regular-expression engine with Unicode
// semantics would find searching left to right without overlap (every search
// starts where the previous match ended; at each position the earliest
// alternative and the longest repetition win), but in one linear pass with
// memchr where a pattern has a rare first byte, and 64-byte block masks
// (byte_masks.h) where it has not (base64 runs, URL prefixes). The patterns are simple
// enough that backtracking reduces to "take the maximal run, then check the
// byte after it". Invalid UTF-8 counts as one U+FFFD per bad byte, so any
// byte string is accepted and nothing is read past the end.
//
//   count_html_tags             <[^>]+>
//   base64_match_bytes          [A-Za-z0-9+/]{20,}={0,2}   (sum of match lengths)
//   count_html_entities         &[a-zA-Z]+;|&#\d+;         (\d: general category Nd)
//   count_urls                  https?://[^\s]+|www\.[^\s]+ (\s: White_Space)
//   count_repeated_punctuation  [!?]{2,}
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo {

std::size_t count_html_tags(std::string_view text);
std::size_t base64_match_bytes(std::string_view text);
std::size_t count_html_entities(std::string_view text);
std::size_t count_urls(std::string_view text);
std::size_t count_repeated_punctuation(std::string_view text);

}  // namespace tarvo
