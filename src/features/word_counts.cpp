#include "features/word_counts.h"

#include <array>

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {
namespace {

enum AsciiClass : std::uint8_t { kOther = 0, kSpace = 1, kLower = 2 };

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> table{};
  for (int b = 0; b < 128; ++b) {
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) table[b] = kSpace;
    if (b >= 'a' && b <= 'z') table[b] = kLower;
  }
  return table;
}
constexpr std::array<std::uint8_t, 128> kAsciiClass = make_ascii_classes();

}  // namespace

WordCounts count_words(std::string_view lowered) {
  WordCounts counts;
  const char* p = lowered.data();
  const char* const end = p + lowered.size();
  const char* word = nullptr;  // start of the current word, if inside one
  bool has_lowercase = false;
  auto finish_word = [&](const char* word_end) {
    const auto length = static_cast<std::uint64_t>(word_end - word);
    ++counts.words;
    counts.word_bytes += length;
    if (length >= 2 && !has_lowercase) ++counts.caseless_words;
    word = nullptr;
  };
  while (p < end) {
    const unsigned char b = static_cast<unsigned char>(*p);
    const char* next = p + 1;
    bool space;
    bool lower;
    if (b < 0x80) {
      space = kAsciiClass[b] == kSpace;
      lower = kAsciiClass[b] == kLower;
    } else {
      next = p;
      const std::uint16_t flags = unicode::properties(utf8::decode(next, end));
      space = flags & unicode::kWhiteSpace;
      lower = flags & unicode::kLowercase;
    }
    if (space) {
      if (word != nullptr) finish_word(p);
    } else {
      if (word == nullptr) {
        word = p;
        has_lowercase = false;
      }
      has_lowercase |= lower;
    }
    p = next;
  }
  if (word != nullptr) finish_word(end);
  return counts;
}

}  // namespace tarvo
