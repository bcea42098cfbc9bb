// Word matches: the maximal runs of at least two word characters of a text.
//
// A word character is one of the Unicode word class (Alphabetic, marks, Nd,
// Pc, Join_Control), so a run bounded by non-word characters on both sides is
// exactly what the regular expression \b\w{2,}\b finds, left to right. Runs
// are handed out as views into the text, so finding a word allocates nothing.
// Invalid UTF-8 decodes to U+FFFD, which is not a word character: it ends a
// run and never becomes part of one.
//
// Mail is nearly all ASCII, so the scanner classifies 64 bytes at a time
// with SSE2 (one bit per byte: ASCII word character or not) and finds the
// runs of such a block from the bits alone. A block holding any byte at or
// above 0x80 is walked one code point at a time, decoding what is not ASCII;
// so is the tail of the text, and everything on machines without SSE2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/unicode_properties.h"
#include "text/utf8.h"

namespace tarvo {

namespace word_matches_detail {

constexpr std::array<bool, 128> make_ascii_word_table() {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
  }
  return table;
}

inline constexpr std::array<bool, 128> kAsciiWord = make_ascii_word_table();

// The run being scanned: where it starts and how many characters (not bytes)
// it has so far; no run is open while `chars` is 0.
struct Run {
  const char* start = nullptr;
  std::size_t chars = 0;
};

// Ends the open run at `end`, handing it out when it is a match.
template <class Emit>
inline void close_run(Run& run, const char* end, Emit& emit) {
  if (run.chars >= 2) emit(std::string_view(run.start, static_cast<std::size_t>(end - run.start)));
  run.chars = 0;
}

// Walks whole code points from p until p reaches `stop` (a code point that
// begins before `stop` may end after it; none is read past `end`).
template <class Emit>
inline void scan_code_points(const char*& p, const char* stop, const char* end, Run& run,
                             Emit& emit) {
  while (p < stop) {
    const char* const here = p;
    const unsigned char byte = static_cast<unsigned char>(*p);
    bool word;
    if (byte < 0x80) {
      word = kAsciiWord[byte];
      ++p;
    } else {
      word = unicode::is_word_char(utf8::decode(p, end));
    }
    if (word) {
      if (run.chars == 0) run.start = here;
      ++run.chars;
    } else if (run.chars != 0) {
      close_run(run, here, emit);
    }
  }
}

#if defined(__SSE2__)
inline constexpr std::size_t kBlockBytes = 64;

// Bit i of `word` set when byte i is an ASCII word character; `high` is
// nonzero when some byte is at or above 0x80.
inline void classify_block(const char* p, std::uint64_t& word, std::uint64_t& high) {
  word = 0;
  high = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    // Bytes at or above 0x80 are negative as signed bytes and fail every
    // lower bound below.
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));  // A-Z to a-z
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i underscore = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
    const __m128i is_word = _mm_or_si128(_mm_or_si128(letter, digit), underscore);
    word |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_word)))
            << (16 * part);
    high |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(x)));
  }
}

// The runs of an all-ASCII block at p, whose word bytes are the bits of
// `word`, continuing the run left open before it and leaving open the run
// that reaches its end.
template <class Emit>
inline void scan_ascii_block(const char* p, std::uint64_t word, Run& run, Emit& emit) {
  if (run.chars != 0) {
    if (~word == 0) {
      run.chars += kBlockBytes;
      return;
    }
    const unsigned end = static_cast<unsigned>(__builtin_ctzll(~word));
    run.chars += end;
    close_run(run, p + end, emit);
    word &= ~std::uint64_t{0} << end;
  }
  while (word != 0) {
    const unsigned start = static_cast<unsigned>(__builtin_ctzll(word));
    const std::uint64_t after = ~word & (~std::uint64_t{0} << start);
    if (after == 0) {  // the run goes on into the next block
      run.start = p + start;
      run.chars = kBlockBytes - start;
      return;
    }
    const unsigned end = static_cast<unsigned>(__builtin_ctzll(after));
    if (end - start >= 2) emit(std::string_view(p + start, end - start));
    word &= ~std::uint64_t{0} << end;
  }
}
#endif

}  // namespace word_matches_detail

// Calls emit(std::string_view match) for every word match of `text` in order.
template <class Emit>
inline void for_each_word_match(std::string_view text, Emit&& emit) {
  using namespace word_matches_detail;
  const char* p = text.data();
  const char* const end = p + text.size();
  Run run;
#if defined(__SSE2__)
  while (static_cast<std::size_t>(end - p) >= kBlockBytes) {
    std::uint64_t word;
    std::uint64_t high;
    classify_block(p, word, high);
    if (high != 0) {
      scan_code_points(p, p + kBlockBytes, end, run, emit);
    } else {
      scan_ascii_block(p, word, run, emit);
      p += kBlockBytes;
    }
  }
#endif
  scan_code_points(p, end, end, run, emit);
  close_run(run, end, emit);
}

}  // namespace tarvo
