// libFuzzer target for the e-mail features: compute_features on the input T
// with its lowercase form L, and again on L with its own lowercase form.
//
// Both texts are copied into buffers of exactly their size, so a scanner that
// reads one byte past the end trips AddressSanitizer. Any byte string is
// accepted; besides the sanitizers' checks every value must be finite and not
// negative and the counts must stay inside their tables. For valid UTF-8 the
// features that need no case or digit tables are compared with a plain
// byte-by-byte reference written here (the block passes, the pattern scanners
// and the keyword automaton are the parts it checks); for ASCII input the
// reference covers all 29 features.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/custom_features.h"
#include "features/keyword_tables.h"
#include "text/lowercase.h"

namespace {

using tarvo::FeatureVector;

// ---------------------------------------------------------------- UTF-8

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = s[i];
    std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                 : b >= 0xF0 && b <= 0xF4   ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(s[i + k])) return false;
    }
    const unsigned char b1 = s[i + 1 < s.size() ? i + 1 : i];
    if (b == 0xE0 && b1 < 0xA0) return false;
    if (b == 0xED && b1 >= 0xA0) return false;
    if (b == 0xF0 && b1 < 0x90) return false;
    if (b == 0xF4 && b1 >= 0x90) return false;
    i += len;
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view s) {  // s is valid UTF-8
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ---------------------------------------------------------------- patterns

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool base64_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '/'; }

std::size_t html_tags(std::string_view t) {  // <[^>]+>
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '<') continue;
    const std::size_t close = t.find('>', i + 1);
    if (close == std::string_view::npos) break;
    if (close > i + 1) {
      ++n;
      i = close;
    }
  }
  return n;
}

std::size_t base64_bytes(std::string_view t) {  // [A-Za-z0-9+/]{20,}={0,2}
  std::size_t total = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    while (j < t.size() && base64_char(t[j])) ++j;
    if (j - i >= 20) {
      std::size_t pad = 0;
      while (pad < 2 && j + pad < t.size() && t[j + pad] == '=') ++pad;
      total += j - i + pad;
      j += pad;
    }
    i = j > i ? j : i + 1;
  }
  return total;
}

std::size_t html_entities(std::string_view t) {  // &[a-zA-Z]+;|&#\d+;  (ASCII text)
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '&') continue;
    std::size_t j = i + 1;
    while (j < t.size() && ascii_alpha(t[j])) ++j;
    if (j > i + 1 && j < t.size() && t[j] == ';') {
      ++n;
      i = j;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '#') {
      j = i + 2;
      while (j < t.size() && ascii_digit(t[j])) ++j;
      if (j > i + 2 && j < t.size() && t[j] == ';') {
        ++n;
        i = j;
      }
    }
  }
  return n;
}

// https?://[^\s]+|www\.[^\s]+ over code points, so Unicode white space ends a URL.
std::size_t urls(const std::vector<char32_t>& c) {
  auto starts = [&](std::size_t i, std::u32string_view s) {
    return i + s.size() <= c.size() && std::u32string_view(&c[i], s.size()) == s;
  };
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::size_t body = 0;
    if (starts(i, U"https://")) body = i + 8;
    else if (starts(i, U"http://")) body = i + 7;
    else if (starts(i, U"www.")) body = i + 4;
    if (body == 0 || body >= c.size() || white_space(c[body])) {
      // "https:// x" fails with the s; "http" then "s://" cannot match either.
      continue;
    }
    std::size_t j = body;
    while (j < c.size() && !white_space(c[j])) ++j;
    ++n;
    i = j - 1;
  }
  return n;
}

std::size_t repeated_punctuation(std::string_view t) {  // [!?]{2,}
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    while (j < t.size() && (t[j] == '!' || t[j] == '?')) ++j;
    if (j - i >= 2) ++n;
    i = j > i ? j : i + 1;
  }
  return n;
}

// ---------------------------------------------------------------- reference

std::size_t count_of(std::string_view t, std::string_view set) {
  std::size_t n = 0;
  for (char c : t) n += set.find(c) != std::string_view::npos;
  return n;
}

std::size_t keywords(std::string_view lowered, tarvo::KeywordTable table) {
  std::size_t n = 0;
  for (std::string_view k : tarvo::keyword_table(table)) n += lowered.find(k) != lowered.npos;
  return n;
}

struct Words {
  std::size_t count = 0, bytes = 0, caseless = 0;  // caseless: ASCII text only
};

Words words_of(std::string_view lowered) {
  Words w;
  const std::vector<char32_t> cps = code_points(lowered);
  std::size_t start = 0, bytes = 0;
  bool lower_seen = false;
  auto close = [&](std::size_t i) {
    if (i > start) {
      ++w.count;
      w.bytes += bytes;
      w.caseless += bytes >= 2 && !lower_seen;
    }
    bytes = 0;
    lower_seen = false;
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (white_space(cps[i])) {
      close(i);
      start = i + 1;
      continue;
    }
    const char32_t c = cps[i];
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    lower_seen |= c >= 'a' && c <= 'z';
  }
  close(cps.size());
  return w;
}

std::size_t long_runs(const std::vector<char32_t>& c) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.size();) {
    std::size_t j = i;
    while (j < c.size() && c[j] == c[i]) ++j;
    n += j - i >= 3;
    i = j;
  }
  return n;
}

// Features of valid UTF-8 text that need no case or digit tables; -1 marks
// the ones left unchecked (filled in for ASCII text by ascii_only_features).
std::vector<double> reference(std::string_view t, std::string_view l) {
  using KT = tarvo::KeywordTable;
  const std::vector<char32_t> cps = code_points(t);
  const double nt = static_cast<double>(t.empty() ? 1 : t.size());
  const Words w = words_of(l);
  const double nw = static_cast<double>(w.count == 0 ? 1 : w.count);
  std::size_t zero_width = 0, non_ascii = 0;
  for (char32_t c : cps) {
    zero_width += c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF;
    non_ascii += c >= 0x80;
  }
  const std::size_t newline = t.find('\n');
  std::size_t first_line = newline == t.npos ? t.size() : newline;
  if (newline != t.npos && first_line > 0 && t[first_line - 1] == '\r') --first_line;
  auto d = [](std::size_t n) { return static_cast<double>(n); };
  std::vector<double> f(tarvo::kFeatureCount, -1.0);
  f[0] = d(html_tags(t)) / nt;
  f[1] = d(base64_bytes(t)) / nt;
  f[3] = d(count_of(t, "!")) / nt;
  f[4] = d(count_of(t, "?")) / nt;
  f[5] = d(keywords(l, KT::Pharma));
  f[6] = d(keywords(l, KT::Financial));
  f[7] = w.count == 0 ? 0.0 : d(w.bytes) / d(w.count);
  f[8] = d(count_of(t, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) / nt;
  f[9] = d(keywords(l, KT::Charset));
  f[11] = first_line > 0 ? 1.0 : 0.0;
  f[12] = keywords(l, KT::ReplyMarker) > 0 ? 1.0 : 0.0;
  f[13] = non_ascii > 0 && non_ascii < cps.size() ? 1.0 : 0.0;
  f[15] = d(zero_width);
  f[16] = d(count_of(t, "@34710")) / nt;
  f[17] = d(long_runs(cps)) / nt;
  f[19] = d(w.count) / (1.0 + d(count_of(t, ".!?")));
  f[20] = d(keywords(l, KT::Marketing));
  f[21] = d(count_of(t, "$")) / nt * 100.0;
  f[22] = d(urls(cps)) / nw * 100.0;
  f[23] = d(keywords(l, KT::ShortLink)) / nw * 100.0;
  f[24] = d(keywords(l, KT::Urgency)) / nw * 100.0;
  f[25] = d(keywords(l, KT::Phishing));
  f[27] = d(repeated_punctuation(t));
  f[28] = keywords(l, KT::MailingList) > 0 ? 1.0 : 0.0;
  if (non_ascii == 0) {
    const std::string_view line = t.substr(0, first_line);
    f[2] = d(count_of(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) / nt;
    f[10] = first_line == 0 ? 0.0 : d(count_of(line, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) / d(first_line);
    f[14] = d(html_entities(t)) / nt;
    f[18] = d(count_of(t, "0123456789")) / nt;
    f[26] = d(w.caseless) / nw;
  }
  return f;
}

// ---------------------------------------------------------------- checks

constexpr std::size_t kCounted[][2] = {{5, 12}, {6, 16}, {9, 4}, {20, 10}, {25, 13}};
constexpr std::size_t kFlags[] = {11, 12, 13, 28};
constexpr std::size_t kAtMostOne[] = {2, 3, 4, 8, 10, 16, 17, 18, 26};

void check_invariants(const FeatureVector& f) {
  for (double v : f) {
    if (!std::isfinite(v) || v < 0.0) __builtin_trap();
  }
  for (const auto& [index, table_size] : kCounted) {
    if (f[index] > static_cast<double>(table_size) || f[index] != std::floor(f[index])) {
      __builtin_trap();
    }
  }
  for (std::size_t index : kFlags) {
    if (f[index] != 0.0 && f[index] != 1.0) __builtin_trap();
  }
  for (std::size_t index : kAtMostOne) {
    if (f[index] > 1.0) __builtin_trap();
  }
}

// A copy in a heap block of exactly its size: one byte past the end is
// outside any allocation.
std::unique_ptr<char[]> exact_copy(std::string_view s) {
  std::unique_ptr<char[]> copy(new char[s.size() ? s.size() : 1]);
  if (!s.empty()) std::memcpy(copy.get(), s.data(), s.size());
  return copy;
}

void check_text(std::string_view input) {
  const std::string lowered = tarvo::to_lowercase(input);
  const auto t = exact_copy(input);
  const auto l = exact_copy(lowered);
  const std::string_view tv(t.get(), input.size()), lv(l.get(), lowered.size());
  const FeatureVector f = tarvo::compute_features(tv, lv);
  check_invariants(f);
  if (!valid_utf8(input)) return;
  const std::vector<double> expected = reference(tv, lv);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (expected[i] >= 0.0 && f[i] != expected[i]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text(text);
  check_text(tarvo::to_lowercase(text));
  return 0;
}
