// Bit masks over 64-byte blocks of text: bit i of a mask says something about
// byte i of the block.
//
// The per-character passes handle long ASCII stretches a block at a time:
// word boundaries and runs of equal characters fall out of a few shifts and
// popcounts instead of a branch per byte. SSE2 (always there on x86-64)
// builds the masks; other targets get a plain loop with the same results.
// Only meaningful for ASCII blocks: callers test non_ascii_mask first.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvo::byte_masks {

inline constexpr long kBlockBytes = 64;

// The number of set bits. Without a popcount instruction in the target
// (x86-64 has none by default) the library call costs more than these few
// operations.
inline int count_ones(std::uint64_t x) {
#if defined(__POPCNT__) || !defined(__x86_64__)
  return __builtin_popcountll(x);
#else
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
#endif
}

#if defined(__SSE2__)

template <typename Test>
inline std::uint64_t block_mask(const char* p, Test test) {
  std::uint64_t mask = 0;
  for (int lane = 0; lane < 4; ++lane) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(test(v))))
            << (16 * lane);
  }
  return mask;
}

inline std::uint64_t non_ascii_mask(const char* p) {
  return block_mask(p, [](__m128i v) { return v; });
}

// Bytes in [lo, hi]; lo and hi ASCII, and only ASCII bytes can match.
inline std::uint64_t range_mask(const char* p, char lo, char hi) {
  return block_mask(p, [lo, hi](__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  });
}

// Bytes that are ASCII white space: TAB, LF, VT, FF, CR and SPACE.
inline std::uint64_t ascii_space_mask(const char* p) {
  return block_mask(p, [](__m128i v) {
    const __m128i controls = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)),
                                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x0e)));
    return _mm_or_si128(controls, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  });
}

// Bytes of the base64 alphabet: A-Z, a-z, 0-9, '+' and '/'.
inline std::uint64_t base64_mask(const char* p) {
  return block_mask(p, [](__m128i v) {
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // A-Z to a-z
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    // '/' (0x2F) sits right below the digits.
    const __m128i slash_digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('/' - 1)),
                                              _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
    return _mm_or_si128(_mm_or_si128(letter, slash_digit), plus);
  });
}

// Positions where the four bytes of `prefix` start; reads three bytes past
// the block.
inline std::uint64_t prefix_mask(const char* p, const char (&prefix)[5]) {
  std::uint64_t mask = 0;
  for (int lane = 0; lane < 4; ++lane) {
    __m128i all = _mm_set1_epi8(-1);
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane + k));
      all = _mm_and_si128(all, _mm_cmpeq_epi8(v, _mm_set1_epi8(prefix[k])));
    }
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(all)))
            << (16 * lane);
  }
  return mask;
}

// Bit i set when byte i equals byte i + 1; reads one byte past the block.
inline std::uint64_t next_equal_mask(const char* p) {
  std::uint64_t mask = 0;
  for (int lane = 0; lane < 4; ++lane) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane + 1));
    mask |= static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, w))))
            << (16 * lane);
  }
  return mask;
}

#else

template <typename Test>
inline std::uint64_t block_mask(const char* p, Test test) {
  std::uint64_t mask = 0;
  for (int i = 0; i < kBlockBytes; ++i) {
    mask |= static_cast<std::uint64_t>(test(static_cast<unsigned char>(p[i]))) << i;
  }
  return mask;
}

inline std::uint64_t non_ascii_mask(const char* p) {
  return block_mask(p, [](unsigned char b) { return b >= 0x80; });
}

inline std::uint64_t range_mask(const char* p, char lo, char hi) {
  return block_mask(p, [lo, hi](unsigned char b) { return b >= lo && b <= hi; });
}

inline std::uint64_t ascii_space_mask(const char* p) {
  return block_mask(p, [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); });
}

inline std::uint64_t base64_mask(const char* p) {
  return block_mask(p, [](unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '/' && b <= '9') || b == '+';
  });
}

inline std::uint64_t prefix_mask(const char* p, const char (&prefix)[5]) {
  std::uint64_t mask = 0;
  for (int i = 0; i < kBlockBytes; ++i) {
    const bool match = p[i] == prefix[0] && p[i + 1] == prefix[1] && p[i + 2] == prefix[2] &&
                       p[i + 3] == prefix[3];
    mask |= static_cast<std::uint64_t>(match) << i;
  }
  return mask;
}

inline std::uint64_t next_equal_mask(const char* p) {
  std::uint64_t mask = 0;
  for (int i = 0; i < kBlockBytes; ++i) mask |= static_cast<std::uint64_t>(p[i] == p[i + 1]) << i;
  return mask;
}

#endif

}  // namespace tarvo::byte_masks
