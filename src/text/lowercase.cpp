#include "text/lowercase.h"

#include <cstdint>
#include <cstring>

#include "text/unicode_properties.h"
#include "text/unicode_tables.h"
#include "text/utf8.h"

namespace tarvo {
namespace {

using unicode::tables::CharacterRecord;

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// ASCII characters that are Case_Ignorable: ' . : ^ `
bool is_ascii_case_ignorable(unsigned char c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
}

bool is_ascii_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// End of the run of ASCII bytes starting at p, eight bytes at a time.
const char* ascii_run_end(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

void append_ascii_lowercase(std::string& out, const char* begin, const char* end) {
  const std::size_t start = out.size();
  out.append(begin, end);
  char* dst = out.data() + start;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(dst[i]);
    dst[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
  }
}

// Final_Sigma context state after an ASCII run: the run's last character
// that is not Case_Ignorable decides; a run of only ignorables keeps the state.
bool after_cased_following_ascii(const char* begin, const char* end, bool after_cased) {
  for (const char* p = end; p != begin;) {
    const unsigned char c = static_cast<unsigned char>(*--p);
    if (!is_ascii_case_ignorable(c)) return is_ascii_letter(c);
  }
  return after_cased;
}

// True when, skipping Case_Ignorable characters from p on, the next
// character is Cased. Each ignorable run is looked at here at most once more
// than by the main loop (the next sigma stops the scan), so the whole
// lowercasing stays linear.
bool cased_follows(const char* p, const char* end) {
  while (p < end) {
    const std::uint16_t flags = unicode::properties(utf8::decode(p, end));
    if (!(flags & unicode::kCaseIgnorable)) return (flags & unicode::kCased) != 0;
  }
  return false;
}

void append_mapped(std::string& out, char32_t cp, const CharacterRecord& rec) {
  if (rec.expansion_length == 0) {
    utf8::append(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + rec.lowercase_delta));
    return;
  }
  const char32_t* mapped = unicode::tables::kLowercaseExpansions + rec.expansion_start;
  for (int i = 0; i < rec.expansion_length; ++i) utf8::append(out, mapped[i]);
}

}  // namespace

void append_lowercase(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  // Whether the last character that is not Case_Ignorable was Cased: the
  // "preceded by" half of the Final_Sigma condition, kept while walking forwards.
  bool after_cased = false;
  while (p < end) {
    const char* run_end = ascii_run_end(p, end);
    if (run_end != p) {
      append_ascii_lowercase(out, p, run_end);
      after_cased = after_cased_following_ascii(p, run_end, after_cased);
      p = run_end;
      continue;
    }
    const char* start = p;
    const char32_t cp = utf8::decode(p, end);
    const CharacterRecord& rec = unicode::tables::record(cp);
    if (cp == kCapitalSigma) {
      utf8::append(out, after_cased && !cased_follows(p, end) ? kFinalSigma : kSmallSigma);
    } else if (rec.lowercase_delta == 0 && rec.expansion_length == 0 &&
               cp != utf8::kReplacement) {
      out.append(start, p);  // unchanged: copy the bytes, no re-encoding
    } else {
      append_mapped(out, cp, rec);
    }
    if (!(rec.flags & unicode::kCaseIgnorable)) after_cased = (rec.flags & unicode::kCased) != 0;
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

}  // namespace tarvo
