#include "features/word_counts.h"

#include <array>
#include <bit>

#include "features/byte_masks.h"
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

struct WordScan {
  WordCounts counts;
  std::uint64_t space_bytes = 0;
  // The word the scan is in: its bytes so far (0 between words) and whether
  // it holds a lowercase character.
  std::uint64_t length = 0;
  std::uint64_t has_lowercase = 0;
};

// One character, without data-dependent branches: word boundaries come every
// few bytes and would be mispredicted.
void count_character(WordScan& scan, std::uint64_t space, std::uint64_t lower,
                     std::uint64_t bytes) {
  const std::uint64_t ends_word = space & (scan.length != 0);
  scan.counts.words += ends_word;
  scan.counts.caseless_words += ends_word & (scan.length >= 2) & (scan.has_lowercase ^ 1);
  scan.space_bytes += space * bytes;
  const std::uint64_t keep = space - 1;  // all ones inside a word, zero at a space
  scan.length = (scan.length + bytes) & keep;
  scan.has_lowercase = (scan.has_lowercase | lower) & keep;
}

// Spreads every set bit of `bits` towards higher bits through the run of set
// bits of `runs` it sits in (a segmented prefix OR in six doubling steps).
std::uint64_t spread_within_runs(std::uint64_t bits, std::uint64_t runs) {
  for (int shift = 1; shift < 64; shift *= 2) {
    bits |= (bits << shift) & runs;
    runs &= runs << shift;
  }
  return bits;
}

// 64 ASCII bytes at once. A word ends at a space whose previous byte is in a
// word; bit i of each prev_* mask describes the word holding byte i - 1, with
// bit 0 taken from the scan state.
void count_ascii_block(WordScan& scan, const char* p) {
  const std::uint64_t space = byte_masks::ascii_space_mask(p);
  const std::uint64_t word = ~space;
  const std::uint64_t in_word = scan.length != 0;
  const std::uint64_t carry_lower = in_word & scan.has_lowercase;
  const std::uint64_t seen_lower =
      spread_within_runs(byte_masks::range_mask(p, 'a', 'z') | (carry_lower & word), word);
  const std::uint64_t prev_word = (word << 1) | in_word;
  const std::uint64_t prev_long = ((word & prev_word) << 1) | (scan.length >= 2);
  const std::uint64_t prev_lower = (seen_lower << 1) | carry_lower;
  const std::uint64_t ends = space & prev_word;
  scan.counts.words += byte_masks::count_ones(ends);
  scan.counts.caseless_words += byte_masks::count_ones(ends & prev_long & ~prev_lower);
  scan.space_bytes += byte_masks::count_ones(space);
  const int tail = std::countl_one(word);
  scan.length = tail == 64 ? scan.length + 64 : static_cast<std::uint64_t>(tail);
  scan.has_lowercase = tail == 0 ? 0 : seen_lower >> 63;
}

// Characters one by one from p up to at least `until`; returns where it stopped.
const char* count_characters_until(WordScan& scan, const char* p, const char* until,
                                   const char* end) {
  while (p < until) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      const std::uint8_t cls = kAsciiClass[b];
      count_character(scan, cls == kSpace, cls == kLower, 1);
      ++p;
    } else {
      const char* next = p;
      const std::uint16_t flags = unicode::properties(utf8::decode(next, end));
      count_character(scan, (flags & unicode::kWhiteSpace) != 0,
                      (flags & unicode::kLowercase) != 0, static_cast<std::uint64_t>(next - p));
      p = next;
    }
  }
  return p;
}

}  // namespace

WordCounts count_words(std::string_view lowered) {
  WordScan scan;
  const char* p = lowered.data();
  const char* const end = p + lowered.size();
  while (end - p >= byte_masks::kBlockBytes) {
    if (byte_masks::non_ascii_mask(p) == 0) {
      count_ascii_block(scan, p);
      p += byte_masks::kBlockBytes;
    } else {
      p = count_characters_until(scan, p, p + byte_masks::kBlockBytes, end);
    }
  }
  count_characters_until(scan, p, end, end);
  count_character(scan, 1, 0, 0);  // the end of the text ends the last word
  scan.counts.word_bytes = lowered.size() - scan.space_bytes;
  return scan.counts;
}

}  // namespace tarvo
