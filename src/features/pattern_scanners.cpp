#include "features/pattern_scanners.h"

#include <array>
#include <cstring>

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {
namespace {

// memchr over [p, end); an empty range (whose pointer may be null) finds nothing.
const char* find_byte(const char* p, const char* end, char byte) {
  if (p >= end) return nullptr;
  return static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p)));
}

bool is_ascii_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

constexpr std::array<bool, 256> make_base64_class() {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
               b == '+' || b == '/';
  }
  return table;
}
constexpr std::array<bool, 256> kBase64Class = make_base64_class();

// True when the character at p (p < end) has the White_Space property.
bool white_space_at(const char* p, const char* end) {
  return unicode::is_white_space(utf8::decode(p, end));
}

// The end of the run of non-white-space characters that starts at p.
const char* skip_non_space(const char* p, const char* end) {
  while (p < end) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0d)) break;
      ++p;
    } else {
      const char* next = p;
      if (unicode::is_white_space(utf8::decode(next, end))) break;
      p = next;
    }
  }
  return p;
}

// The end of the run of decimal digits (general category Nd) that starts at p.
const char* skip_decimal_digits(const char* p, const char* end) {
  while (p < end) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (b < '0' || b > '9') break;
      ++p;
    } else {
      const char* next = p;
      if (!unicode::has(utf8::decode(next, end), unicode::kDecimalNumber)) break;
      p = next;
    }
  }
  return p;
}

bool starts_with(const char* p, const char* end, std::string_view prefix) {
  return static_cast<std::size_t>(end - p) >= prefix.size() &&
         std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Length of the fixed part of a URL match starting at p ("http://",
// "https://" or "www."), or 0 when no match starts there. The fixed part
// must be followed by at least one non-white-space character.
std::size_t url_prefix_length(const char* p, const char* end) {
  std::size_t length = 0;
  if (starts_with(p, end, "https://")) {
    length = 8;
  } else if (starts_with(p, end, "http://")) {
    length = 7;
  } else if (starts_with(p, end, "www.")) {
    length = 4;
  } else {
    return 0;
  }
  const char* rest = p + length;
  return rest < end && !white_space_at(rest, end) ? length : 0;
}

// The leftmost position at or after p where a URL match of the given first
// byte ('h' or 'w') starts, or end.
const char* next_url_start(const char* p, const char* end, char first) {
  while ((p = find_byte(p, end, first)) != nullptr) {
    if (url_prefix_length(p, end) != 0) return p;
    ++p;
  }
  return end;
}

// Start of the leftmost run of at least kMinRun class bytes at or after p, or
// end. Probes the last byte of each candidate window first, so ordinary text
// (words far shorter than kMinRun) is crossed looking at few of its bytes.
const char* next_base64_run(const char* p, const char* end) {
  constexpr std::ptrdiff_t kMinRun = 20;
  while (end - p >= kMinRun) {
    std::ptrdiff_t probe = kMinRun - 1;
    while (probe >= 0 && kBase64Class[static_cast<unsigned char>(p[probe])]) --probe;
    if (probe < 0) return p;  // the whole window [p, p + kMinRun) is in the class
    p += probe + 1;           // no window holding the byte at probe can match
  }
  return end;
}

}  // namespace

std::size_t count_html_tags(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
  while (const char* open = find_byte(p, end, '<')) {
    // [^>]+ runs to the first '>' and cannot step over it, so the tag (if
    // any) that starts here closes at that '>'. With no '>' left, no later
    // '<' can close either.
    const char* close = find_byte(open + 1, end, '>');
    if (close == nullptr) break;
    if (close == open + 1) {
      p = close;  // "<>": nothing between, try again from the '>'
      continue;
    }
    ++count;
    p = close + 1;
  }
  return count;
}

std::size_t base64_match_bytes(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t total = 0;
  // Every position next_base64_run returns starts a maximal run (it is the
  // text start or follows a byte outside the class), and a match takes its
  // whole run, so a search never begins inside a run.
  while ((p = next_base64_run(p, end)) != end) {
    const char* run = p;
    p += 20;
    while (p < end && kBase64Class[static_cast<unsigned char>(*p)]) ++p;
    for (int padding = 0; padding < 2 && p < end && *p == '='; ++padding) ++p;
    total += static_cast<std::size_t>(p - run);
  }
  return total;
}

std::size_t count_html_entities(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
  while (const char* amp = find_byte(p, end, '&')) {
    const char* q = amp + 1;
    const char* name_end = q;
    while (name_end < end && is_ascii_letter(static_cast<unsigned char>(*name_end))) ++name_end;
    if (name_end > q && name_end < end && *name_end == ';') {
      ++count;
      p = name_end + 1;
      continue;
    }
    if (q < end && *q == '#') {
      const char* digits_end = skip_decimal_digits(q + 1, end);
      if (digits_end > q + 1 && digits_end < end && *digits_end == ';') {
        ++count;
        p = digits_end + 1;
        continue;
      }
    }
    p = amp + 1;
  }
  return count;
}

std::size_t count_urls(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
  // The two alternatives begin with different bytes, so the leftmost match
  // is the earlier of the next start of each; a candidate that fails to match
  // is skipped by one byte, which lets a "www." inside it still be found.
  const char* next_http = next_url_start(p, end, 'h');
  const char* next_www = next_url_start(p, end, 'w');
  while (true) {
    if (next_http < p) next_http = next_url_start(p, end, 'h');
    if (next_www < p) next_www = next_url_start(p, end, 'w');
    const char* start = next_http < next_www ? next_http : next_www;
    if (start == end) break;
    ++count;
    p = skip_non_space(start + url_prefix_length(start, end), end);
  }
  return count;
}

std::size_t count_repeated_punctuation(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
  // Jump between occurrences of '!' and '?' (two memchr cursors, the earlier
  // one wins) rather than testing every byte.
  const char* bang = find_byte(p, end, '!');
  const char* question = find_byte(p, end, '?');
  while (bang != nullptr || question != nullptr) {
    const char* run = bang == nullptr ? question
                      : question == nullptr ? bang
                      : (bang < question ? bang : question);
    p = run + 1;
    while (p < end && (*p == '!' || *p == '?')) ++p;
    if (p - run >= 2) ++count;
    if (bang != nullptr && bang < p) bang = find_byte(p, end, '!');
    if (question != nullptr && question < p) question = find_byte(p, end, '?');
  }
  return count;
}

}  // namespace tarvo
