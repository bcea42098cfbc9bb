#include "features/pattern_scanners.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "features/byte_masks.h"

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

// The leftmost position at or after p where a URL match starting with
// `prefix` ("http" or "www.") starts, or end. Whole blocks are searched for
// the four bytes at once (a byte like 'h' alone is too common to jump
// between); the last few bytes, too few for a block, byte by byte.
const char* next_url_start(const char* p, const char* end, const char (&prefix)[5]) {
  while (end - p >= byte_masks::kBlockBytes + 3) {
    for (std::uint64_t m = byte_masks::prefix_mask(p, prefix); m != 0; m &= m - 1) {
      const char* at = p + __builtin_ctzll(m);
      if (url_prefix_length(at, end) != 0) return at;
    }
    p += byte_masks::kBlockBytes;
  }
  while ((p = find_byte(p, end, prefix[0])) != nullptr) {
    if (url_prefix_length(p, end) != 0) return p;
    ++p;
  }
  return end;
}

constexpr std::size_t kMinBase64Run = 20;

// The '=' (at most two) that a match ending at p takes.
std::size_t base64_padding(const char* p, const char* end) {
  std::size_t padding = 0;
  while (padding < 2 && p + padding < end && p[padding] == '=') ++padding;
  return padding;
}

// Sum over the runs of a 64-byte block that lie wholly inside it, given as the
// set bits of `inside`, of the bytes their matches take.
std::size_t base64_inner_matches(const char* p, const char* end, std::uint64_t inside) {
  // Bit i of `long_start` says bits i..i+19 are all set; most blocks have none.
  std::uint64_t long_start = inside;
  long_start &= long_start >> 1;
  long_start &= long_start >> 2;
  long_start &= long_start >> 4;
  long_start &= long_start >> 8;
  long_start &= long_start >> 4;
  if (long_start == 0) return 0;
  std::size_t total = 0;
  while (inside != 0) {
    const unsigned start = static_cast<unsigned>(__builtin_ctzll(inside));
    const unsigned stop = static_cast<unsigned>(__builtin_ctzll(~inside & (~std::uint64_t{0} << start)));
    if (stop - start >= kMinBase64Run) total += stop - start + base64_padding(p + stop, end);
    inside &= ~std::uint64_t{0} << stop;
  }
  return total;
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

// A match is a maximal run of the class of 20 or more, plus up to two '='
// after it: '=' is outside the class, so taking it never cuts into the next
// run. Whole blocks are classified at once and only a block whose bits hold a
// long run is walked run by run; a run crossing blocks is carried over by its
// length.
std::size_t base64_match_bytes(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t total = 0;
  std::size_t run = 0;  // class bytes right before p
  const auto end_run = [&](const char* at) {
    if (run >= kMinBase64Run) total += run + base64_padding(at, end);
    run = 0;
  };
  for (; end - p >= byte_masks::kBlockBytes; p += byte_masks::kBlockBytes) {
    std::uint64_t m = byte_masks::base64_mask(p);
    if (~m == 0) {
      run += byte_masks::kBlockBytes;
      continue;
    }
    const unsigned first_gap = static_cast<unsigned>(__builtin_ctzll(~m));
    run += first_gap;
    end_run(p + first_gap);
    m &= ~std::uint64_t{0} << first_gap;
    const unsigned last_run = static_cast<unsigned>(std::countl_one(m));  // below 64
    const std::uint64_t inside = last_run == 0 ? m : m & ~(~std::uint64_t{0} << (64 - last_run));
    total += base64_inner_matches(p, end, inside);
    run = last_run;
  }
  for (; p < end; ++p) {
    if (kBase64Class[static_cast<unsigned char>(*p)]) {
      ++run;
    } else {
      end_run(p);
    }
  }
  end_run(end);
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
  const char* next_http = next_url_start(p, end, "http");
  const char* next_www = next_url_start(p, end, "www.");
  while (true) {
    if (next_http < p) next_http = next_url_start(p, end, "http");
    if (next_www < p) next_www = next_url_start(p, end, "www.");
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
