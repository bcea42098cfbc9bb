#include "features/character_counts.h"

#include <bit>
#include <cstring>

#include "features/byte_masks.h"
#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {
namespace {

constexpr char32_t kNoCharacter = 0xFFFFFFFF;

struct RunState {
  char32_t previous = kNoCharacter;
  std::uint64_t length = 0;
};

void count_non_ascii(char32_t cp, CharacterCounts& counts) {
  ++counts.non_ascii;
  const std::uint16_t flags = unicode::properties(cp);
  if (flags & unicode::kUppercase) ++counts.non_ascii_uppercase;
  if (flags & (unicode::kDecimalNumber | unicode::kLetterNumber | unicode::kOtherNumber)) {
    ++counts.non_ascii_numeric;
  }
  if ((cp >= 0x200B && cp <= 0x200D) || cp == 0xFEFF) ++counts.zero_width;
}

// Characters one by one from p up to at least `until`; returns where it stopped.
const char* count_until(const char* p, const char* until, const char* end,
                        CharacterCounts& counts, RunState& run) {
  while (p < until) {
    const unsigned char b = static_cast<unsigned char>(*p);
    char32_t cp;
    if (b < 0x80) {
      ++counts.ascii[b];
      cp = b;
      ++p;
    } else {
      cp = utf8::decode(p, end);
      count_non_ascii(cp, counts);
    }
    if (cp == run.previous) {
      if (++run.length == 3) ++counts.long_runs;
    } else {
      run.previous = cp;
      run.length = 1;
    }
  }
  return p;
}

// The ASCII histogram of whole blocks, kept in four parts that take every
// fourth byte: a run of equal bytes (spaces, say) then increments four
// counters in turn instead of waiting on one counter's last store each time.
struct BlockHistogram {
  std::uint32_t part[4][128] = {};
  std::uint64_t blocks = 0;  // since the parts were last added up

  // Parts are added up at least this often, so none can overflow.
  static constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 24;

  void add_to(CharacterCounts& counts) {
    for (int c = 0; c < 128; ++c) {
      counts.ascii[c] += std::uint64_t{part[0][c]} + part[1][c] + part[2][c] + part[3][c];
      part[0][c] = part[1][c] = part[2][c] = part[3][c] = 0;
    }
    blocks = 0;
  }
};

// 64 ASCII bytes at once; reads p[64]. Bit i of `same` says byte i equals the
// character before it; a run reaches its third character where `same` holds
// at i and i - 1 but not at i - 2 (bits below 0 come from the run state).
void count_ascii_block(const char* p, BlockHistogram& histogram, CharacterCounts& counts,
                       RunState& run) {
  for (int i = 0; i < byte_masks::kBlockBytes; i += 4) {
    ++histogram.part[0][static_cast<unsigned char>(p[i])];
    ++histogram.part[1][static_cast<unsigned char>(p[i + 1])];
    ++histogram.part[2][static_cast<unsigned char>(p[i + 2])];
    ++histogram.part[3][static_cast<unsigned char>(p[i + 3])];
  }
  const std::uint64_t same =
      (byte_masks::next_equal_mask(p) << 1) | (run.previous == static_cast<unsigned char>(p[0]));
  const std::uint64_t same_before = (same << 1) | (run.length >= 2);
  const std::uint64_t same_two_before =
      (same << 2) | (static_cast<std::uint64_t>(run.length >= 2) << 1) | (run.length >= 3);
  counts.long_runs += byte_masks::count_ones(same & same_before & ~same_two_before);
  const int tail = std::countl_one(same);
  run.length = tail == 64 ? run.length + 64 : static_cast<std::uint64_t>(tail) + 1;
  run.previous = static_cast<unsigned char>(p[byte_masks::kBlockBytes - 1]);
}

void count_span(const char* p, const char* end, CharacterCounts& counts, RunState& run) {
  BlockHistogram histogram;
  while (end - p > byte_masks::kBlockBytes) {
    if (byte_masks::non_ascii_mask(p) == 0) {
      count_ascii_block(p, histogram, counts, run);
      p += byte_masks::kBlockBytes;
      if (++histogram.blocks == BlockHistogram::kMaxBlocks) histogram.add_to(counts);
    } else {
      p = count_until(p, p + byte_masks::kBlockBytes, end, counts, run);
    }
  }
  count_until(p, end, end, counts, run);
  histogram.add_to(counts);
}

}  // namespace

std::uint64_t ascii_count(const CharacterCounts& counts, std::string_view set) {
  std::uint64_t total = 0;
  for (char c : set) total += counts.ascii[static_cast<unsigned char>(c) & 0x7F];
  return total;
}

std::uint64_t ascii_count_range(const CharacterCounts& counts, char first, char last) {
  std::uint64_t total = 0;
  for (int c = first; c <= last; ++c) total += counts.ascii[c];
  return total;
}

std::uint64_t uppercase_count(const CharacterCounts& counts) {
  return ascii_count_range(counts, 'A', 'Z') + counts.non_ascii_uppercase;
}

std::uint64_t numeric_count(const CharacterCounts& counts) {
  return ascii_count_range(counts, '0', '9') + counts.non_ascii_numeric;
}

std::uint64_t ascii_punctuation_count(const CharacterCounts& counts) {
  return ascii_count_range(counts, '!', '/') + ascii_count_range(counts, ':', '@') +
         ascii_count_range(counts, '[', '`') + ascii_count_range(counts, '{', '~');
}

CharacterCounts count_characters(std::string_view text) {
  CharacterCounts counts;
  RunState run;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* lf = text.empty() ? nullptr
                                : static_cast<const char*>(std::memchr(begin, '\n', text.size()));
  if (lf == nullptr) {
    count_span(begin, end, counts, run);
    counts.first_line_bytes = text.size();
    counts.first_line_uppercase = uppercase_count(counts);
    return counts;
  }
  // The LF is a character boundary, so the pass splits there and the run
  // state carries over.
  count_span(begin, lf, counts, run);
  counts.first_line_bytes = static_cast<std::uint64_t>(lf - begin);
  if (lf > begin && lf[-1] == '\r') --counts.first_line_bytes;
  counts.first_line_uppercase = uppercase_count(counts);
  count_span(lf, end, counts, run);
  return counts;
}

}  // namespace tarvo
